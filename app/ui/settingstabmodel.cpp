/*
 * Backs the Settings tab. It reads the relay state and the batch-sync preference from the AppState
 * it is given, and keeps its own copies of the permission snapshot and the launch-at-login flag.
 * setAppState forwards the status service's and preferences' change signals as this model's own.
 * load and rerunPermissions fill the permission copy through coroutine tasks. A reset runs through
 * requestReset, confirmReset, then runReset. The busy flags block re-entry and are changed through
 * setFlag, so each emits its signal only on a real change.
 */
#include "settingstabmodel.h"

#include "core/appstate.h"
#include "core/autolaunchservice.h"
#include "core/logbufferservice.h"
#include "permissions/permissionsservice.h"
#include "common/preferencesmanager.h"
#include "core/relaymanager.h"
#include "core/relaystatusservice.h"
#include "statustabmodel.h"
#include "platform/task.h"

#include <QVariantMap>

namespace velto {

namespace {
// An empty optional is shown as StatusTabModel's dash.
QString dash(const std::optional<QString>& value)
{
    return StatusTabModel::orDash(value);
}

QCoro::Task<> openSettings(QString target)
{
    // Nothing to tell the user when the page cannot be opened (the failure is logged where it
    // happens): the row already says what is missing.
    (void)co_await PermissionsService::openSystemPreferences(std::move(target));
}
} // namespace

SettingsTabModel::SettingsTabModel(QObject* parent)
    : SettingsTabModel(nullptr, parent)
{
}

SettingsTabModel::SettingsTabModel(AppState* appState, QObject* parent)
    : QObject(parent)
{
    setAppState(appState);
}

QObject* SettingsTabModel::appStateObject() const
{
    return m_appState.data();
}

void SettingsTabModel::setAppState(QObject* object)
{
    auto* appState = qobject_cast<AppState*>(object);
    // Passing the current object, or null when there is already none, does nothing. An object that
    // is not an AppState counts as null.
    if (appState == m_appState)
        return;
    if (m_appState) {
        disconnect(&m_appState->statusService(), nullptr, this, nullptr);
        disconnect(&m_appState->preferencesManager(), nullptr, this, nullptr);
    }
    m_appState = appState;
    if (m_appState) {
        connect(&m_appState->statusService(), &RelayStatusService::stateChanged, this, &SettingsTabModel::stateChanged);
        connect(&m_appState->preferencesManager(), &PreferencesManager::batchSyncEnabledChanged, this,
                &SettingsTabModel::batchSyncEnabledChanged);
    }
    Q_EMIT appStateChanged();
    // All three signals fire even on a change to null, so bound views re-read and fall back to
    // dashes and off values.
    Q_EMIT stateChanged();
    Q_EMIT batchSyncEnabledChanged();
}

const RelayRuntimeState& SettingsTabModel::state() const
{
    // With no AppState, the getters read this default-constructed state instead of dereferencing
    // null.
    static const RelayRuntimeState none;
    return m_appState ? m_appState->statusService().state() : none;
}

QString SettingsTabModel::backendUrl() const { return dash(state().backendUrl); }
QString SettingsTabModel::tenantId() const { return dash(state().tenantId); }
QString SettingsTabModel::tenantName() const { return dash(state().tenantName); }
QString SettingsTabModel::relayId() const { return dash(state().relayId); }
QString SettingsTabModel::relayName() const { return dash(state().relayName); }

QStringList SettingsTabModel::manualAccounts() const
{
    return state().manualAccounts.value_or(QStringList());
}

QVariantList SettingsTabModel::permissionRows() const
{
    struct Row {
        const char* title;
        const char* target;
        // A reference into m_permissions: the rows live only for this call and read the snapshot
        // in place.
        const PermissionDetail& detail;
    };
    const Row rows[] = {
        {"Full Disk Access", "fullDisk", m_permissions.fullDisk},
        {"Messages Automation", "automation", m_permissions.automation},
        {"Contacts Access", "contacts", m_permissions.contacts},
    };
    QVariantList list;
    for (const Row& row : rows) {
        const PermissionLook look = permissionLook(row.detail.state);
        // Only denied or error rows offer the settings button; granted and unknown rows do not. A
        // granted row also hides its detail text.
        const bool granted = row.detail.state == PermissionState::granted;
        const bool broken = row.detail.state == PermissionState::denied || row.detail.state == PermissionState::error;
        list.append(QVariantMap{
            {QStringLiteral("title"), QLatin1String(row.title)},
            {QStringLiteral("target"), QLatin1String(row.target)},
            {QStringLiteral("state"), permissionStateRawValue(row.detail.state)},
            {QStringLiteral("word"), look.word},
            {QStringLiteral("symbol"), look.symbol},
            {QStringLiteral("color"), look.color},
            {QStringLiteral("detail"), granted ? QString() : row.detail.detail.value_or(QString())},
            {QStringLiteral("canOpenSettings"), broken},
        });
    }
    return list;
}

SettingsTabModel::PermissionLook SettingsTabModel::permissionLook(PermissionState state)
{
    switch (state) {
    case PermissionState::granted:
        return {QStringLiteral("Granted"), QStringLiteral("checkmark-circle-fill"), QStringLiteral("green")};
    case PermissionState::denied:
        return {QStringLiteral("Denied"), QStringLiteral("xmark-circle-fill"), QStringLiteral("red")};
    case PermissionState::error:
        return {QStringLiteral("Error"), QStringLiteral("exclamation-triangle-fill"), QStringLiteral("red")};
    case PermissionState::unknown:
        break;
    }
    // Unknown, and any value outside the enum, falls through to the neutral look.
    return {QStringLiteral("Unknown"), QStringLiteral("question-circle"), QStringLiteral("secondary")};
}

bool SettingsTabModel::hasAutoLaunch() const
{
    // True when the AppState offers an auto-launch service; the toggle depends on it.
    return m_appState && m_appState->autoLaunch();
}

bool SettingsTabModel::batchSyncEnabled() const
{
    return m_appState && m_appState->preferencesManager().batchSyncEnabled();
}

void SettingsTabModel::setBatchSyncEnabled(bool enabled)
{
    if (m_appState)
        m_appState->preferencesManager().setBatchSyncEnabled(enabled);
}

bool SettingsTabModel::canReset() const
{
    // Blocked while a reset runs or while the relay is still awaiting setup, so there is nothing
    // yet to reset.
    return m_appState && !m_isResetting
           && m_appState->statusService().state().connectionStage != ConnectionStage::awaitingSetup;
}

void SettingsTabModel::load()
{
    startTask(runLoad(), "settings tab load");
}

void SettingsTabModel::rerunPermissions()
{
    if (!m_isCheckingPerms)
        startTask(runRecheck(), "permission re-check");
}

void SettingsTabModel::setLaunchAtLoginByUser(bool enabled)
{
    AutoLaunchService* service = m_appState ? m_appState->autoLaunch() : nullptr;
    // Ignored without a service, while a toggle is in progress, or when the value would not
    // change.
    if (!service || m_isTogglingLaunch || enabled == m_launchAtLogin)
        return;
    setFlag(&SettingsTabModel::m_isTogglingLaunch, true, &SettingsTabModel::isTogglingLaunchChanged);
    // The switch moves first. If the service call fails, it is set back to the previous value, so
    // the view never stays on a value that was not applied.
    setLaunchAtLogin(enabled);
    if (!service->setLaunchAtLogin(enabled).ok())
        setLaunchAtLogin(!enabled);
    setFlag(&SettingsTabModel::m_isTogglingLaunch, false, &SettingsTabModel::isTogglingLaunchChanged);
}

void SettingsTabModel::openSystemSettings(const QString& target)
{
    startTask(openSettings(target), "open system settings");
}

void SettingsTabModel::requestReset()
{
    if (canReset())
        setFlag(&SettingsTabModel::m_showResetConfirm, true, &SettingsTabModel::showResetConfirmChanged);
}

void SettingsTabModel::cancelReset()
{
    setFlag(&SettingsTabModel::m_showResetConfirm, false, &SettingsTabModel::showResetConfirmChanged);
}

void SettingsTabModel::confirmReset()
{
    setFlag(&SettingsTabModel::m_showResetConfirm, false, &SettingsTabModel::showResetConfirmChanged);
    if (m_appState && !m_isResetting)
        startTask(runReset(), "set-up reset");
}

QCoro::Task<> SettingsTabModel::runLoad()
{
    const Guard<SettingsTabModel> guard(this);
    // The AppState is held in a QPointer across the await, so if it is destroyed meanwhile it
    // reads as null and the results are dropped.
    QPointer<AppState> appState = m_appState;
    if (!appState)
        co_return;
    // A plain read, where the re-check passes true to the same call.
    const PermissionSnapshot snapshot = co_await appState->permissionsService().getSnapshot(false);
    if (!guard.alive() || !appState)
        co_return;
    setPermissions(snapshot);
    // The launch-at-login flag is read only when an auto-launch service exists; otherwise it keeps
    // its last value.
    if (AutoLaunchService* service = appState->autoLaunch())
        setLaunchAtLogin(service->getLaunchAtLogin());
    Q_EMIT loaded();
}

QCoro::Task<> SettingsTabModel::runRecheck()
{
    const Guard<SettingsTabModel> guard(this);
    QPointer<AppState> appState = m_appState;
    if (!appState)
        co_return;
    // Raised before the await, so rerunPermissions refuses a second check until this one has
    // stored its snapshot.
    setFlag(&SettingsTabModel::m_isCheckingPerms, true, &SettingsTabModel::isCheckingPermsChanged);
    const PermissionSnapshot snapshot = co_await appState->permissionsService().getSnapshot(true);
    if (!guard.alive())
        co_return;
    setPermissions(snapshot);
    setFlag(&SettingsTabModel::m_isCheckingPerms, false, &SettingsTabModel::isCheckingPermsChanged);
}

QCoro::Task<> SettingsTabModel::runReset()
{
    const Guard<SettingsTabModel> guard(this);
    QPointer<AppState> appState = m_appState;
    setFlag(&SettingsTabModel::m_isResetting, true, &SettingsTabModel::isResettingChanged);
    Q_EMIT stateChanged(); // canReset
    // Any running relay is stopped before its set-up state is cleared.
    if (RelayManager* manager = appState->relayManager())
        co_await manager->stop(QStringLiteral("reset"));
    bool succeeded = false;
    if (appState) {
        // Success marks the wizard incomplete. Failure leaves the wizard flag as it is and logs
        // the system's text under the "main" source.
        const auto cleared = appState->clearWizardState();
        succeeded = cleared.ok();
        if (succeeded) {
            appState->setWizardComplete(false);
        } else {
            // The system's own text says why (a permission, a busy file).
            appState->logBuffer().append(LogLevel::error, QStringLiteral("Reset failed: ") + cleared.error().systemText(),
                                         QStringLiteral("main"));
        }
    }
    // The guard is checked only after the AppState work, so the reset completes even if the tab
    // was closed. Only this model's own flags and signals are skipped then.
    if (!guard.alive())
        co_return;
    setFlag(&SettingsTabModel::m_isResetting, false, &SettingsTabModel::isResettingChanged);
    Q_EMIT stateChanged();
    // Carries whether the set-up state was actually cleared; false after a failed clear.
    Q_EMIT resetFinished(succeeded);
}

void SettingsTabModel::setPermissions(const PermissionSnapshot& snapshot)
{
    if (m_permissions == snapshot)
        return;
    m_permissions = snapshot;
    Q_EMIT permissionsChanged();
}

void SettingsTabModel::setLaunchAtLogin(bool enabled)
{
    if (m_launchAtLogin == enabled)
        return;
    m_launchAtLogin = enabled;
    Q_EMIT launchAtLoginChanged();
}

// Takes the flag and its signal as member pointers, so each busy flag shares the same compare, set
// and emit logic.
void SettingsTabModel::setFlag(bool SettingsTabModel::*flag, bool value, void (SettingsTabModel::*changed)())
{
    if (this->*flag == value)
        return;
    this->*flag = value;
    Q_EMIT(this->*changed)();
}

} // namespace velto
