/*
 * Backs the permissions gate. checkPermissions runs one forced snapshot read at a time, stores
 * both verdicts, and emits changed and checkFinished. Only when both verdicts are granted does it
 * emit the UI context's permissionsUpdated. openSettings starts a task that opens a settings page
 * and ignores the result.
 */
#include "permissionsgatemodel.h"

#include "core/appstate.h"
#include "permissions/permissionsservice.h"
#include "platform/task.h"
#include "uicontext.h"

namespace velto {

PermissionsGateModel::PermissionsGateModel(QObject* parent)
    : QObject(parent)
{
}

void PermissionsGateModel::checkPermissions()
{
    // A click while a check is still running is dropped instead of starting a second read.
    if (m_isChecking)
        return;
    startTask(check(), "permissions gate check");
}

QCoro::Task<> PermissionsGateModel::check()
{
    // The guard lets the coroutine stop after the await if the model was destroyed meanwhile.
    // Without it, writing the verdicts would touch a freed object.
    const Guard<PermissionsGateModel> guard(this);
    m_isChecking = true;
    Q_EMIT changed();
    const PermissionSnapshot snapshot
        = co_await UiContext::current()->appState()->permissionsService().getSnapshot(true);
    if (!guard.alive())
        co_return;
    m_fdaState = snapshot.fullDisk.state;
    m_automationState = snapshot.automation.state;
    m_isChecking = false;
    Q_EMIT changed();
    Q_EMIT checkFinished();
    // Any other pair of verdicts, unknown included, keeps the gate on screen.
    if (m_fdaState == PermissionState::granted && m_automationState == PermissionState::granted)
        Q_EMIT UiContext::current()->permissionsUpdated();
}

void PermissionsGateModel::openSettings(const QString& target)
{
    // A page that cannot be opened is logged where it fails; the screen already says what is missing.
    auto open = [](QString which) -> QCoro::Task<> { (void)co_await PermissionsService::openSystemPreferences(which); };
    startTask(open(target), "open settings");
}

} // namespace velto
