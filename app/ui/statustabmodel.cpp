/*
 * Backs the Status tab with read-only views of the relay status state, plus four quick actions
 * that run as coroutine tasks. Every state getter goes through state(), which falls back to a
 * shared default when no AppState is set. The service's stateChanged fans out to stateChanged,
 * actionsChanged and, when the text differs, uptimeTextChanged. A single-shot timer is re-armed
 * after each tick so the uptime text rolls over at minute boundaries. Busy flags and error texts
 * are the only state the model owns, and setBusy also emits actionsChanged because the can*
 * getters depend on the flags.
 */
#include "statustabmodel.h"

#include "levelcolor.h"

#include "core/appstate.h"
#include "core/relaymanager.h"
#include "core/relaystatusservice.h"
#include "platform/task.h"

#include <QTimer>
#include <QVariantMap>

#include <cmath>

namespace velto {

namespace {
// A default-constructed state, so getters return dashes, zeros and "gray" instead of dereferencing
// a missing AppState.
const RelayRuntimeState& emptyState()
{
    static const RelayRuntimeState state;
    return state;
}
} // namespace

// Used when QML creates the model; the screen supplies the AppState later through the appState
// property.
StatusTabModel::StatusTabModel(QObject* parent)
    : StatusTabModel(nullptr, parent)
{
}

StatusTabModel::StatusTabModel(AppState* appState, QObject* parent)
    : QObject(parent)
    , m_uptimeTick(new QTimer(this))
{
    m_uptimeTick->setSingleShot(true);
    // Emits only when the formatted text actually changes, then schedules the next boundary.
    connect(m_uptimeTick, &QTimer::timeout, this, [this] {
        const QString text = uptimeText();
        if (text != m_lastUptimeText) {
            m_lastUptimeText = text;
            Q_EMIT uptimeTextChanged();
        }
        scheduleUptimeTick();
    });
    setAppState(appState);
}

StatusTabModel::~StatusTabModel() = default;

QObject* StatusTabModel::appStateObject() const
{
    return m_appState.data();
}

void StatusTabModel::setAppState(QObject* object)
{
    auto* appState = qobject_cast<AppState*>(object);
    // Returns only on a true no-op: the same AppState again, or null while already unset. An
    // object that is not an AppState casts to null and still goes through as a reset.
    if (appState == m_appState && (appState || !object))
        return;
    // Drops every connection from the old status service to this model, so a swapped-out state can
    // no longer drive it.
    if (m_appState)
        disconnect(&m_appState->statusService(), nullptr, this, nullptr);
    m_appState = appState;
    if (m_appState)
        connect(&m_appState->statusService(), &RelayStatusService::stateChanged, this, &StatusTabModel::onStateChanged);
    Q_EMIT appStateChanged();
    // uptimeText never returns an empty string, so clearing the cache forces uptimeTextChanged for
    // the new state.
    m_lastUptimeText = QString();
    onStateChanged();
}

const RelayRuntimeState& StatusTabModel::state() const
{
    return m_appState ? m_appState->statusService().state() : emptyState();
}

void StatusTabModel::onStateChanged()
{
    Q_EMIT stateChanged();
    // Connection and stage feed canStart, canStop and canSyncContacts, so the actions are
    // re-announced on each state change.
    Q_EMIT actionsChanged();
    const QString text = uptimeText();
    if (text != m_lastUptimeText) {
        m_lastUptimeText = text;
        Q_EMIT uptimeTextChanged();
    }
    scheduleUptimeTick();
}

void StatusTabModel::scheduleUptimeTick()
{
    // When disconnected, or with no start time, no tick is scheduled and the uptime text stays as
    // it is.
    if (!m_appState || !state().connected) {
        m_uptimeTick->stop();
        return;
    }
    const auto started = m_appState->statusService().uptimeStartedAt();
    if (!started) {
        m_uptimeTick->stop();
        return;
    }
    // Clamped so a start time later than now counts as zero elapsed.
    const qint64 elapsedMs = std::max<qint64>(0, started->msecsTo(QDateTime::currentDateTime()));
    // A little past the boundary, so the text read then has already turned over.
    m_uptimeTick->start(int(60000 - elapsedMs % 60000) + 50);
}

QString StatusTabModel::stage() const
{
    return rawValue(state().connectionStage);
}

bool StatusTabModel::isAwaitingSetup() const
{
    return state().connectionStage == ConnectionStage::awaitingSetup;
}

bool StatusTabModel::isError() const
{
    return state().connectionStage == ConnectionStage::error;
}

bool StatusTabModel::isPending() const
{
    return state().connectionStage == ConnectionStage::connecting;
}

bool StatusTabModel::connected() const
{
    return state().connected;
}

QString StatusTabModel::indicatorColor() const
{
    if (isError())
        return QStringLiteral("red");
    if (connected())
        return QStringLiteral("green");
    if (isPending())
        return QStringLiteral("orange");
    return QStringLiteral("gray");
}

QVariantList StatusTabModel::recentDiagnostics() const
{
    const QList<DiagnosticEntry>& all = state().diagnostics;
    QVariantList lines;
    // Keeps the last shownDiagnostics entries in oldest-first order. With 5 entries the loop
    // covers indexes 2 to 4; with 1 it starts at max(0, -2) = 0.
    for (qsizetype i = std::max<qsizetype>(0, all.size() - shownDiagnostics); i < all.size(); ++i) {
        const DiagnosticEntry& entry = all.at(i);
        lines.append(QVariantMap{
            {QStringLiteral("time"), entry.timestamp.toLocalTime().toString(QStringLiteral("HH:mm:ss"))},
            {QStringLiteral("level"), rawValue(entry.level)},
            {QStringLiteral("color"), levelColor(entry.level)},
            {QStringLiteral("message"), entry.message},
        });
    }
    return lines;
}

bool StatusTabModel::canStart() const
{
    // An error stage is neither connected nor pending, so Start is offered again after a failure.
    return m_appState && m_appState->relayManager() && !connected() && !isPending() && !anyOperationInProgress();
}

bool StatusTabModel::canStop() const
{
    return m_appState && m_appState->relayManager() && connected() && !anyOperationInProgress();
}

bool StatusTabModel::canRestart() const
{
    return canStop();
}

bool StatusTabModel::canSyncContacts() const
{
    const auto& permissions = state().permissions;
    // A sync blocks only another sync; contacts permission must be known and granted.
    return m_appState && m_appState->relayManager() && connected() && !m_isSyncingContacts && permissions
           && permissions->contacts.state == PermissionState::granted;
}

QString StatusTabModel::lastHeartbeatText() const
{
    const auto& heartbeat = state().lastHeartbeat;
    if (!heartbeat)
        return QStringLiteral("—");
    return heartbeat->toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QString StatusTabModel::uptimeText() const
{
    if (!m_appState)
        return uptimeText(std::chrono::duration<double>::zero());
    return uptimeText(std::chrono::duration<double>(m_appState->statusService().getStatusSnapshot().uptimeSeconds));
}

QString StatusTabModel::statusMessage(ConnectionStage stage)
{
    switch (stage) {
    case ConnectionStage::awaitingSetup:
        return QStringLiteral("Awaiting setup");
    case ConnectionStage::idle:
        return QStringLiteral("Idle");
    case ConnectionStage::ready:
        return QStringLiteral("Ready to connect");
    case ConnectionStage::connecting:
        return QStringLiteral("Connecting...");
    case ConnectionStage::connected:
        return QStringLiteral("Connected to server");
    case ConnectionStage::error:
        return QStringLiteral("Connection error");
    }
    // Reached only for a value outside the listed stages.
    return {};
}

QString StatusTabModel::uptimeText(std::chrono::duration<double> uptime)
{
    // Written as a negated comparison so that zero, negative values and NaN all give the dash.
    if (!(uptime.count() > 0))
        return QStringLiteral("—");
    // Seconds are floored and the seconds part is dropped: 59.9 s gives "0m", and 3725 s gives "1h
    // 2m".
    const qint64 s = qint64(std::floor(uptime.count()));
    if (s < 3600)
        return QString::number(s / 60) + QLatin1Char('m');
    return QString::number(s / 3600) + QLatin1String("h ") + QString::number(s % 3600 / 60) + QLatin1Char('m');
}

QString StatusTabModel::levelColor(LogLevel level)
{
    return levelColorName(level, QStringLiteral("gray"));
}

QString StatusTabModel::newestErrorDiagnostic(const QList<DiagnosticEntry>& diagnostics)
{
    for (auto it = diagnostics.crbegin(); it != diagnostics.crend(); ++it) {
        if (it->level == LogLevel::error)
            return it->message;
    }
    return {};
}

QString StatusTabModel::orDash(const std::optional<QString>& value)
{
    // Both an unset and an empty value show the dash.
    return value && !value->isEmpty() ? *value : QStringLiteral("—");
}

void StatusTabModel::setBusy(bool StatusTabModel::*flag, bool value)
{
    // Repeated sets of the same value emit nothing.
    if (this->*flag == value)
        return;
    this->*flag = value;
    Q_EMIT busyChanged();
    Q_EMIT actionsChanged();
}

void StatusTabModel::setControlError(const QString& error)
{
    if (m_controlError == error)
        return;
    m_controlError = error;
    Q_EMIT errorsChanged();
}

void StatusTabModel::setSyncContactsError(const QString& error)
{
    if (m_syncContactsError == error)
        return;
    m_syncContactsError = error;
    Q_EMIT errorsChanged();
}

void StatusTabModel::start()
{
    // Checked again because QML can invoke the action even when its button would be disabled.
    if (canStart())
        startTask(runStart(), "status tab start");
}

void StatusTabModel::stop()
{
    if (canStop())
        startTask(runStop(), "status tab stop");
}

void StatusTabModel::restart()
{
    if (canRestart())
        startTask(runRestart(), "status tab restart");
}

void StatusTabModel::syncContacts()
{
    if (canSyncContacts())
        startTask(runSyncContacts(), "status tab contacts sync");
}

QCoro::Task<> StatusTabModel::runStart()
{
    // The guard is taken before the first await, so after resuming the task can tell whether the
    // model was destroyed meanwhile.
    const Guard<StatusTabModel> guard(this);
    QPointer<RelayManager> manager = m_appState->relayManager();
    // Set before awaiting, so canStart is already false and a second Start is refused while this
    // one runs.
    setBusy(&StatusTabModel::m_isStarting, true);
    setControlError({});
    const auto result = co_await manager->start();
    if (!guard.alive())
        co_return;
    if (!result.ok())
        setControlError(description(result.error()));
    setBusy(&StatusTabModel::m_isStarting, false);
}

QCoro::Task<> StatusTabModel::runStop()
{
    const Guard<StatusTabModel> guard(this);
    QPointer<RelayManager> manager = m_appState->relayManager();
    setBusy(&StatusTabModel::m_isStopping, true);
    setControlError({});
    // Only the busy flag is cleared afterwards; this path sets no control error.
    co_await manager->stop(QStringLiteral("user"));
    if (!guard.alive())
        co_return;
    setBusy(&StatusTabModel::m_isStopping, false);
}

QCoro::Task<> StatusTabModel::runRestart()
{
    const Guard<StatusTabModel> guard(this);
    QPointer<RelayManager> manager = m_appState->relayManager();
    setBusy(&StatusTabModel::m_isRestarting, true);
    setControlError({});
    const auto result = co_await manager->restart();
    if (!guard.alive())
        co_return;
    if (!result.ok())
        setControlError(description(result.error()));
    setBusy(&StatusTabModel::m_isRestarting, false);
}

QCoro::Task<> StatusTabModel::runSyncContacts()
{
    const Guard<StatusTabModel> guard(this);
    QPointer<RelayManager> manager = m_appState->relayManager();
    setBusy(&StatusTabModel::m_isSyncingContacts, true);
    setSyncContactsError({});
    const SyncContactsResult result = co_await manager->syncContacts();
    if (!guard.alive())
        co_return;
    if (!result.success)
        setSyncContactsError(result.error.value_or(QStringLiteral("Contacts sync failed")));
    setBusy(&StatusTabModel::m_isSyncingContacts, false);
}

} // namespace velto
