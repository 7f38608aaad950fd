/*
 * Maps the relay's connection stage and runtime state to the labels, colour names, symbols and
 * icon names the shell shows, and pulls the token out of a registration link. Every function is
 * static and reads only its arguments, so equal inputs always give equal outputs.
 */
#include "shellrules.h"

#include <QUrl>
#include <QUrlQuery>

namespace velto {

QString ShellRules::stageLabel(ConnectionStage stage)
{
    switch (stage) {
    case ConnectionStage::awaitingSetup:
        return QStringLiteral("Awaiting Setup");
    case ConnectionStage::idle:
        return QStringLiteral("Idle");
    case ConnectionStage::ready:
        return QStringLiteral("Ready");
    case ConnectionStage::connecting:
        return QStringLiteral("Connecting...");
    case ConnectionStage::connected:
        return QStringLiteral("Connected");
    case ConnectionStage::error:
        return QStringLiteral("Error");
    }
    // Reached only for a value outside the named cases, giving an empty label.
    return {};
}

QString ShellRules::pillColor(ConnectionStage stage)
{
    switch (stage) {
    case ConnectionStage::ready:
    case ConnectionStage::connecting:
        return QStringLiteral("orange");
    case ConnectionStage::connected:
        return QStringLiteral("green");
    case ConnectionStage::error:
        return QStringLiteral("red");
    case ConnectionStage::awaitingSetup:
    case ConnectionStage::idle:
        break;
    }
    return QStringLiteral("gray");
}

QString ShellRules::statusSymbol(const RelayRuntimeState& state, const QDateTime& now)
{
    static const QString white = QString::fromUtf8("\u26AA");
    static const QString yellow = QString::fromUtf8("\U0001F7E1");
    static const QString green = QString::fromUtf8("\U0001F7E2");
    static const QString red = QString::fromUtf8("\U0001F534");
    // Staleness comes first: a heartbeat 61 seconds before now gives yellow, one exactly 60
    // seconds old still green, and a connected relay with no heartbeat yet counts as fresh.
    if (state.connected && state.lastHeartbeat && state.lastHeartbeat->secsTo(now) > heartbeatStaleSeconds)
        return yellow;
    if (state.connected)
        return green;
    switch (state.connectionStage) {
    case ConnectionStage::connecting:
    case ConnectionStage::ready:
        return yellow;
    case ConnectionStage::error:
        return red;
    case ConnectionStage::connected: // the flag lags the stage for a moment: follow the stage
        return green;
    case ConnectionStage::awaitingSetup:
    case ConnectionStage::idle:
        break;
    }
    return white;
}

QString ShellRules::trayIconName(ConnectionStage stage, int frame)
{
    if (stage == ConnectionStage::connecting)
        return QStringLiteral("TrayIconConnecting%1").arg(((frame % 3) + 3) % 3 + 1);
    if (stage == ConnectionStage::connected)
        return QStringLiteral("TrayIconConnected");
    return QStringLiteral("TrayIconIdle");
}

QString ShellRules::pillHelp(const RelayRuntimeState& state)
{
    // The last entry in the list counts as the newest.
    if (!state.diagnostics.isEmpty())
        return state.diagnostics.last().message;
    return stageLabel(state.connectionStage);
}

QString ShellRules::menuDiagnostic(const RelayRuntimeState& state)
{
    if (state.diagnostics.isEmpty())
        return {};
    const QString& message = state.diagnostics.last().message;
    // A 75-character message becomes its first 60 characters plus the dots, 63 in all; one of
    // exactly 60 stays whole.
    if (message.size() <= diagnosticMenuLength)
        return message;
    return message.left(diagnosticMenuLength) + QStringLiteral("...");
}

QString ShellRules::countsLine(qint64 sent, qint64 received)
{
    return QStringLiteral("Sent: %1  Received: %2").arg(sent).arg(received);
}

int ShellRules::errorCount(const QList<LogEntry>& entries)
{
    int count = 0;
    for (const LogEntry& entry : entries)
        if (entry.level == LogLevel::error || entry.level == LogLevel::fatal)
            ++count;
    return count;
}

std::optional<QString> ShellRules::linkToken(const QString& url)
{
    // QUrl folds the scheme to lower case; the link must be spelled exactly.
    if (!url.startsWith(QLatin1String("velto:")))
        return std::nullopt;
    // StrictMode refuses malformed input instead of repairing it, so a broken link yields no
    // token.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host() != QLatin1String("register"))
        return std::nullopt;
    const QUrlQuery query(parsed);
    // Only the first token item counts: if it is empty, no token is returned even when a later one
    // has a value.
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (name == QLatin1String("token"))
            return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
    }
    return std::nullopt;
}

} // namespace velto
