#pragma once

#include "core/logbufferentry.h"
#include "core/relaystatusstate.h"
#include "common/statusvocabulary.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace velto {

// The shell's words and symbols for the relay's state, and the registration-link rule; pure
// functions so the menu, the header and the tests share one definition.
class ShellRules {
public:
    // How old a heartbeat may get before a connected relay is shown as doubtful.
    static constexpr qint64 heartbeatStaleSeconds = 60;
    // The menu shows at most this many characters of the newest diagnostic.
    static constexpr int diagnosticMenuLength = 60;

    static QString stageLabel(ConnectionStage stage);
    // One of the theme's named colours: "gray", "orange", "green" or "red".
    static QString pillColor(ConnectionStage stage);
    // The menu's status symbol: doubtful (yellow) when connected but the heartbeat is stale.
    static QString statusSymbol(const RelayRuntimeState& state, const QDateTime& now);
    // The tray image for the stage; `frame` counts the connecting animation.
    static QString trayIconName(ConnectionStage stage, int frame);
    // The newest diagnostic's message, or the stage label when there is none.
    static QString pillHelp(const RelayRuntimeState& state);
    // The newest diagnostic for the menu, cut to 60 characters and "..."; empty when none.
    static QString menuDiagnostic(const RelayRuntimeState& state);
    static QString countsLine(qint64 sent, qint64 received);
    // Entries at level error or fatal.
    static int errorCount(const QList<LogEntry>& entries);
    // The token of a "velto://register?token=…" link: the scheme exactly "velto" (as typed, not
    // case-folded), the host "register", the first "token" item, not empty; none otherwise.
    static std::optional<QString> linkToken(const QString& url);
};

} // namespace velto
