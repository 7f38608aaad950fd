/*
 * Chooses the root screen the UI shows from the permission state and the app's wizard flags, and
 * runs the permission checks and the app initialization behind that choice. refresh asks the
 * permissions service for a snapshot, apply turns it into two optional flags, and
 * rootScreenChanged is emitted on each snapshot and on each change of the wizard flags.
 * Initialization follows when both permissions are granted or when the wizard completes, and is
 * announced by initialized.
 */
#include "contentviewmodel.h"

#include "core/appstate.h"
#include "permissions/permissionsservice.h"
#include "platform/task.h"
#include "uicontext.h"

namespace velto {

ContentViewModel::ContentViewModel(QObject* parent)
    : QObject(parent)
    , m_appState(UiContext::current()->appState())
{
    connect(m_appState, &AppState::isCheckingWizardChanged, this, &ContentViewModel::rootScreenChanged);
    connect(m_appState, &AppState::wizardCompleteChanged, this, &ContentViewModel::rootScreenChanged);
    connect(UiContext::current(), &UiContext::wizardCompleted, this,
            [this] { startTask(completeWizard(), "wizard completed"); });
    connect(UiContext::current(), &UiContext::permissionsUpdated, this,
            [this] { startTask(refresh(true), "permissions updated"); });
}

// Permissions are tested before the wizard flags. Example: before any snapshot,
// checkingPermissions; full disk granted but automation refused, permissionsGate; both granted
// while the wizard is being checked, loading; otherwise dashboard or wizard.
QString ContentViewModel::rootScreenFor(std::optional<bool> fdaGranted, std::optional<bool> automationGranted,
                                        bool isCheckingWizard, bool wizardComplete)
{
    if (!fdaGranted)
        return QStringLiteral("checkingPermissions");
    if (!*fdaGranted || automationGranted == false)
        return QStringLiteral("permissionsGate");
    if (isCheckingWizard)
        return QStringLiteral("loading");
    return wizardComplete ? QStringLiteral("dashboard") : QStringLiteral("wizard");
}

QString ContentViewModel::rootScreen() const
{
    return rootScreenFor(m_fdaGranted, m_automationGranted, m_appState->isCheckingWizard(),
                         m_appState->wizardComplete());
}

void ContentViewModel::appear()
{
    startTask(refresh(false), "permission check");
}

void ContentViewModel::apply(const PermissionSnapshot& snapshot)
{
    // Any state other than granted counts as not granted.
    m_fdaGranted = snapshot.fullDisk.state == PermissionState::granted;
    m_automationGranted = snapshot.automation.state == PermissionState::granted;
    Q_EMIT rootScreenChanged();
}

QCoro::Task<> ContentViewModel::refresh(bool forceRefresh)
{
    const Guard<ContentViewModel> guard(this);
    AppState* state = m_appState;
    const PermissionSnapshot snapshot = co_await state->permissionsService().getSnapshot(forceRefresh);
    if (!guard.alive())
        co_return;
    apply(snapshot);
    // Both flags were just set by apply, so dereferencing them is defined here.
    if (*m_fdaGranted && *m_automationGranted) {
        // The app state is reached through a local pointer, and initialized is emitted only if the
        // model survived the wait.
        co_await state->initialize();
        if (guard.alive())
            Q_EMIT initialized();
    }
}

QCoro::Task<> ContentViewModel::completeWizard()
{
    const Guard<ContentViewModel> guard(this);
    // Set before initialization is awaited.
    m_appState->setWizardComplete(true);
    co_await m_appState->initialize();
    if (guard.alive())
        Q_EMIT initialized();
}

void ContentViewModel::confirmRelaySwitch()
{
    startTask(m_appState->confirmRelaySwitch(), "relay switch");
}

void ContentViewModel::cancelRelaySwitch()
{
    m_appState->cancelRelaySwitch();
}

void ContentViewModel::dismissRelaySwitchSuccess()
{
    m_appState->setShowRelaySwitchSuccess(false);
}

} // namespace velto
