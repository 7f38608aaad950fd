/*
 * Turns the relay status service's state and the log buffer's error count into display strings,
 * all announced through the single changed signal. The constructor connects both services to
 * private handlers, seeds the error count, then runs onStateChanged once so the stale timer is
 * armed for the state already present. Every getter reads the service state afresh, so the error
 * count is the only cached value.
 */
#include "statuspresenter.h"

#include "core/appstate.h"
#include "core/logbufferservice.h"
#include "core/relaystatusservice.h"
#include "shellrules.h"

#include <QTimer>

namespace velto {

StatusPresenter::StatusPresenter(AppState* appState, QObject* parent)
    : QObject(parent)
    , m_appState(appState)
    , m_staleTimer(new QTimer(this))
{
    // When the timer fires it only emits changed; statusLine then recomputes the symbol against
    // the current time.
    m_staleTimer->setSingleShot(true);
    connect(m_staleTimer, &QTimer::timeout, this, &StatusPresenter::changed);
    connect(&appState->statusService(), &RelayStatusService::stateChanged, this, &StatusPresenter::onStateChanged);
    connect(&appState->logBuffer(), &LogBufferService::entriesChanged, this, &StatusPresenter::onEntriesChanged);
    // Seeded before any handler runs, so onEntriesChanged compares against the real starting count
    // rather than zero.
    m_errorCount = ShellRules::errorCount(appState->logBuffer().entries());
    onStateChanged();
}

void StatusPresenter::onStateChanged()
{
    // The symbol turns doubtful once the heartbeat is over a minute old: wake up once then.
    const RelayRuntimeState& state = m_appState->statusService().state();
    // Each state change re-arms the timer from scratch, so a newer heartbeat pushes the wake-up
    // later.
    m_staleTimer->stop();
    if (state.connected && state.lastHeartbeat) {
        const qint64 dueMs = state.lastHeartbeat->msecsTo(QDateTime::currentDateTime())
                           - ShellRules::heartbeatStaleSeconds * 1000;
        // A negative dueMs is the time left until stale. With a 60 s threshold, a heartbeat 45 s
        // old gives -15000, so the timer fires after 16 s, one second past the boundary. A
        // positive dueMs means already stale, so no timer is needed.
        if (dueMs <= 0)
            m_staleTimer->start(int(-dueMs) + 1000);
    }
    Q_EMIT changed();
}

void StatusPresenter::onEntriesChanged()
{
    const int count = ShellRules::errorCount(m_appState->logBuffer().entries());
    // Log traffic that leaves the error count unchanged is swallowed here, so the tray is not
    // refreshed on every entry.
    if (count == m_errorCount)
        return;
    m_errorCount = count;
    Q_EMIT changed();
}

QString StatusPresenter::stage() const
{
    return rawValue(m_appState->statusService().state().connectionStage);
}

QString StatusPresenter::stageLabel() const
{
    return ShellRules::stageLabel(m_appState->statusService().state().connectionStage);
}

QString StatusPresenter::pillColor() const
{
    return ShellRules::pillColor(m_appState->statusService().state().connectionStage);
}

QString StatusPresenter::pillHelp() const
{
    return ShellRules::pillHelp(m_appState->statusService().state());
}

QString StatusPresenter::statusLine() const
{
    const RelayRuntimeState& state = m_appState->statusService().state();
    return ShellRules::statusSymbol(state, QDateTime::currentDateTime()) + QLatin1Char(' ')
         + ShellRules::stageLabel(state.connectionStage);
}

QString StatusPresenter::relayName() const
{
    return m_appState->statusService().state().relayName.value_or(QString());
}

QString StatusPresenter::countsLine() const
{
    const RelayRuntimeState& state = m_appState->statusService().state();
    return ShellRules::countsLine(state.messagesSentToday, state.messagesReceivedToday);
}

QString StatusPresenter::menuDiagnostic() const
{
    return ShellRules::menuDiagnostic(m_appState->statusService().state());
}

QString StatusPresenter::errorCountText() const
{
    // For example, 3 gives "3 error(s)"; zero gives an empty string, which the tray uses to hide
    // the line.
    return m_errorCount > 0 ? QString::number(m_errorCount) + QStringLiteral(" error(s)") : QString();
}

} // namespace velto
