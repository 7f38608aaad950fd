#pragma once

#include "common/statusvocabulary.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace velto {

// What a relay runtime reports to its owner. RelayRuntime raises these on the relay thread;
// RelayRuntimeHost raises the same on its own thread, in order, never inside the runtime's call.
class RelayEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void stateChanged(ConnectionStage stage, bool connected);
    void logged(LogLevel level, const QString& text, const LogContext& context);
    // Totals since the runtime was created, not increments.
    void metricsChanged(qint64 sent, qint64 received);
    void heartbeat();
    // A refusal by the server worth showing beside the log (authentication, validation).
    void diagnostic(LogLevel level, const QString& text);
    void accountsDetected(const QStringList& accounts);
};

} // namespace velto
