/*
 * Keeps the in-app log as a bounded, oldest-first list and copies each entry to the system log.
 * append adds the entry, trims from the front so at most maxSize remain, calls the onNewEntry
 * hook, emits entryAppended and entriesChanged, then mirrors the entry through mirror and
 * systemLogLine. clear and destroy both empty the list, but only clear records a new line
 * afterwards.
 */
#include "logbufferservice.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velto {

LogBufferService::LogBufferService(QObject* parent)
    : QObject(parent)
{
    // Registers LogEntry with the meta-type system so it can be carried by the entryAppended
    // signal across queued connections.
    qRegisterMetaType<LogEntry>();
}

void LogBufferService::append(const LogEntry& entry)
{
    m_entries.append(entry);
    // Example: with 500 entries held, appending a 501st removes one entry at index 0, leaving the
    // newest 500.
    if (m_entries.size() > maxSize)
        m_entries.remove(0, m_entries.size() - maxSize);
    if (onNewEntry)
        onNewEntry(entry);
    Q_EMIT entryAppended(entry);
    Q_EMIT entriesChanged();
    mirror(entry);
}

void LogBufferService::append(LogLevel level, const QString& message, const std::optional<QString>& source,
                              const LogContext& context)
{
    append(LogEntry::make(level, message, source, context));
}

void LogBufferService::clear()
{
    m_entries.clear();
    Q_EMIT entriesChanged();
    append(LogLevel::info, QStringLiteral("Logs cleared"));
}

void LogBufferService::destroy()
{
    m_entries.clear();
    onNewEntry = nullptr;
    Q_EMIT entriesChanged();
}

LogBufferService::Stats LogBufferService::getStats() const
{
    Stats stats;
    stats.total = int(m_entries.size());
    for (const LogEntry& entry : m_entries) {
        switch (entry.level) {
        case LogLevel::error:
        case LogLevel::fatal:
            ++stats.errors;
            break;
        case LogLevel::warn:
            ++stats.warnings;
            break;
        case LogLevel::info:
            ++stats.info;
            break;
        case LogLevel::debug:
            ++stats.debug;
            break;
        case LogLevel::trace:
            break;
        }
    }
    return stats;
}

QString LogBufferService::systemLogLine(const LogEntry& entry)
{
    // An entry without a source is labelled "app". Example: source "main", message "Started" and a
    // context holding tag "x" give "[main] Started {"tag":"x"}".
    return QLatin1Char('[') + entry.source.value_or(QStringLiteral("app")) + QLatin1String("] ") + entry.message
           + contextSuffix(entry.context);
}

QString LogBufferService::contextSuffix(const LogContext& context)
{
    if (context.isEmpty())
        return {};
    // QJsonObject keeps its keys sorted.
    QJsonObject object;
    for (auto it = context.cbegin(); it != context.cend(); ++it)
        object.insert(it.key(), it.value());
    return QLatin1Char(' ') + QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void LogBufferService::mirror(const LogEntry& entry) const
{
    // Debug and trace lines are dropped before formatting when the system logger has debug output
    // off.
    if ((entry.level == LogLevel::debug || entry.level == LogLevel::trace) && !m_systemLogger.debugEnabled())
        return; // nothing would be written: skip formatting the line
    // Only a context tag exactly equal to "dupe-images" leaves the line unwrapped; every other
    // line is passed through Logger::priv.
    const bool isPublic = entry.context.value(QStringLiteral("tag")) == QLatin1String("dupe-images");
    const QString line = systemLogLine(entry);
    const QString argument = isPublic ? line : Logger::priv(line);
    // Warn, error and fatal all go to the system logger's error level; trace shares debug.
    switch (entry.level) {
    case LogLevel::info:
        m_systemLogger.info(argument);
        break;
    case LogLevel::debug:
    case LogLevel::trace:
        m_systemLogger.debug(argument);
        break;
    case LogLevel::warn:
    case LogLevel::error:
    case LogLevel::fatal:
        m_systemLogger.error(argument);
        break;
    }
}

} // namespace velto
