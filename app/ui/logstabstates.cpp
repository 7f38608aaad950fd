/*
 * Provides gallery states for the Logs tab. Every state fills the app's log buffer to its limit
 * through fillLogBuffer. Two states also run a step on the tab's root object: they find its
 * "model" property and either select the Error chip, or select Warn and open the clear
 * confirmation.
 */
#include "logstabstates.h"

#include "logstabmodel.h"

#include "core/appstate.h"
#include "core/logbufferservice.h"

namespace velto {

void fillLogBuffer(AppState& app)
{
    struct Line {
        LogLevel level;
        const char* source; // null: none
        const char* message;
    };
    // Ten sample lines at every level. The one line without a source leaves the entry's source
    // empty.
    static const Line lines[] = {
        {LogLevel::info, "main", "Velto starting up"},
        {LogLevel::info, "mac-relay", "Connected to wss://api.velto.example/relay"},
        {LogLevel::debug, "mac-relay", "Watcher poll: 3 new rows after 48211"},
        {LogLevel::info, "mac-relay", "Forwarded MESSAGE_RECEIVED from +15551234567"},
        {LogLevel::warn, "mac-relay", "Heartbeat late by 12s"},
        {LogLevel::debug, "mac-relay", "Sent-message match"},
        {LogLevel::error, "mac-relay", "Attachment upload failed: HTTP 502"},
        {LogLevel::trace, nullptr, "Frame of 812 bytes"},
        {LogLevel::info, "main", "Contacts synced (214)"},
        {LogLevel::fatal, "mac-relay", "Runtime stopped unexpectedly"},
    };
    LogBufferService& buffer = app.logBuffer();
    // Stamps start maxSize × 7 seconds before now. Each entry then adds 7.000 to 7.899 seconds, so
    // the last entries land close to the current time.
    QDateTime stamp = QDateTime::currentDateTime().addSecs(-qint64(LogBufferService::maxSize) * 7);
    for (int i = 0; i < LogBufferService::maxSize; ++i) {
        const Line& line = lines[(i * 7 + i / 10) % 10];
        LogContext context;
        // Every third debug entry carries a two-key context, and every error entry carries one.
        // This gives the context column both empty and filled rows.
        if (line.level == LogLevel::debug && i % 3 == 0)
            context = {{QStringLiteral("tag"), QStringLiteral("dupe-images")}, {QStringLiteral("rowId"), QString::number(48000 + i)}};
        if (line.level == LogLevel::error)
            context = {{QStringLiteral("file"), QStringLiteral("IMG_%1.HEIC").arg(4000 + i)}, {QStringLiteral("status"), QStringLiteral("502")}};
        LogEntry entry = LogEntry::make(line.level, QLatin1String(line.message),
                                        line.source ? std::optional<QString>(QLatin1String(line.source)) : std::nullopt,
                                        context);
        stamp = stamp.addMSecs(7000 + (i * 37) % 900);
        entry.timestamp = stamp;
        buffer.append(entry);
    }
}

QList<TabState> logsTabStates()
{
    const QString tab = QStringLiteral("LogsTab");
    return {
        {QStringLiteral("logs-500-mixed"), tab, fillLogBuffer},
        {QStringLiteral("logs-500-error-filter"), tab, fillLogBuffer,
         [](QObject& root) {
             // If the root has no such model, the state is shown unfiltered.
             if (auto* model = root.property("model").value<LogsTabModel*>())
                 model->setLevelFilter(LogsTabModel::LogLevelFilter::error);
         }},
        {QStringLiteral("logs-clear-confirm"), tab, fillLogBuffer,
         [](QObject& root) {
             if (auto* model = root.property("model").value<LogsTabModel*>()) {
                 model->setLevelFilter(LogsTabModel::LogLevelFilter::warn);
                 model->requestClear();
             }
         }},
    };
}

} // namespace velto
