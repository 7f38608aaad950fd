/*
 * Drives the set-up wizard: it takes a pending registration token from the application state,
 * checks its format, moves between the two steps and runs coroutines for the permission check,
 * account detection and registration. Each coroutine sets its busy flag and emits changed before
 * awaiting, then writes nothing if the guard reports the model gone. Every change goes out through
 * the one changed signal, followed by a specific signal when a coroutine ends.
 */
#include "setupwizardmodel.h"

#include "contacts/accountdetectorservice.h"
#include "core/appstate.h"
#include "permissionsgatemodel.h"
#include "permissions/permissionsservice.h"
#include "platform/task.h"
#include "uicontext.h"
#include "wizardrules.h"

namespace velto {

SetupWizardModel::SetupWizardModel(QObject* parent)
    : QObject(parent)
    , m_appState(UiContext::current()->appState())
{
    // A token arriving while the waiting screen shows is taken; later tokens are ignored so the
    // one being set up stays.
    connect(m_appState, &AppState::pendingRegistrationTokenChanged, this, [this] {
        if (!m_welcomeComplete)
            takePendingToken();
    });
    // Also takes a token that was already pending when the model was built, since the signal only
    // reports later changes.
    takePendingToken();
}

QStringList SetupWizardModel::stepLabels() const
{
    return {QStringLiteral("Permissions"), QStringLiteral("Complete")};
}

bool SetupWizardModel::canGoNext() const
{
    // The contacts state is not passed, so it never blocks advancing.
    return WizardRules::canAdvance(m_step, m_fullDisk.state, m_automation.state, m_permissionsOverride);
}

QString SetupWizardModel::nextLabel() const
{
    return WizardRules::nextLabel(m_step, stepLabels());
}

void SetupWizardModel::setPermissionsOverride(bool value)
{
    if (value == m_permissionsOverride)
        return;
    m_permissionsOverride = value;
    Q_EMIT changed();
}

QString SetupWizardModel::organizationText() const
{
    return m_tenantName.value_or(QStringLiteral("—"));
}

QString SetupWizardModel::nameText() const
{
    // An empty name counts as none; the summary then shows Default, while registration uses
    // AppState::defaultRelayName().
    return m_relayName && !m_relayName->isEmpty() ? *m_relayName : QStringLiteral("Default");
}

QString SetupWizardModel::tokenSummary() const
{
    return WizardRules::tokenSummary(m_token);
}

bool SetupWizardModel::detectingAccounts() const
{
    // Detection counts as running whenever WizardRules gives no text for the current list and
    // error.
    return !WizardRules::accountsText(m_autoDetectedAccounts, m_autoDetectionError).has_value();
}

QString SetupWizardModel::accountsText() const
{
    return WizardRules::accountsText(m_autoDetectedAccounts, m_autoDetectionError)
        .value_or(QStringLiteral("Detecting..."));
}

QString SetupWizardModel::errorHint() const
{
    return m_lastError ? WizardRules::registrationHint(*m_lastError) : QString();
}

void SetupWizardModel::takePendingToken()
{
    const std::optional<QString> pending = m_appState->pendingRegistrationToken();
    if (!pending)
        return;
    m_token = *pending;
    // Cleared through the application's own path, which also forgets the stored copy.
    m_appState->cancelRelaySwitch();
    m_welcomeComplete = true;
    Q_EMIT changed();
    validateToken();
}

void SetupWizardModel::validateToken()
{
    const QString trimmed = m_token.trimmed();
    if (trimmed.isEmpty())
        return;
    m_tokenStatus = TokenStatus::validating;
    m_tokenError.reset();
    Q_EMIT changed();
    const TokenValidationResult result = ValidationService::validateTokenFormat(trimmed);
    if (result.isValid) {
        m_tokenStatus = TokenStatus::valid;
        m_tenantName = result.organizationName;
        // A relay name already set is kept; the token's name only fills a missing or empty one.
        if (!m_relayName || m_relayName->isEmpty())
            m_relayName = result.relayName;
    } else {
        m_tokenStatus = TokenStatus::invalid;
        m_tokenError = result.error;
    }
    Q_EMIT changed();
}

void SetupWizardModel::back()
{
    if (m_step == 0 || m_isCompleting)
        return;
    --m_step;
    Q_EMIT changed();
    // Going back to step 0 asks for the automatic check, which runs only once per model.
    if (m_step == 0)
        autoCheckPermissions();
}

void SetupWizardModel::next()
{
    // Guarded again so the screen cannot pass a blocked step or move during registration.
    if (!canGoNext() || m_isCompleting)
        return;
    ++m_step;
    Q_EMIT changed();
}

void SetupWizardModel::autoCheckPermissions()
{
    if (m_hasAutoCheckedPermissions)
        return;
    // Set before the check starts, so the one-time check is used up even if a running check makes
    // it a no-op.
    m_hasAutoCheckedPermissions = true;
    checkPermissions();
}

void SetupWizardModel::checkPermissions()
{
    if (m_checking)
        return;
    startTask(runPermissionCheck(), "wizard permission check");
}

QCoro::Task<> SetupWizardModel::runPermissionCheck()
{
    const Guard<SetupWizardModel> guard(this);
    m_checking = true;
    Q_EMIT changed();
    const PermissionSnapshot snapshot = co_await m_appState->permissionsService().getSnapshot(true);
    // The model may be destroyed while the snapshot is awaited, so nothing is written unless the
    // guard says it still exists.
    if (!guard.alive())
        co_return;
    m_fullDisk = snapshot.fullDisk;
    m_contacts = snapshot.contacts;
    m_automation = snapshot.automation;
    m_checking = false;
    Q_EMIT changed();
    Q_EMIT permissionsChecked();
}

void SetupWizardModel::completionShown()
{
    if (m_autoDetectedAccounts || m_autoDetectionError || m_detecting)
        return;
    startTask(runAccountDetection(), "account detection");
}

QCoro::Task<> SetupWizardModel::runAccountDetection()
{
    const Guard<SetupWizardModel> guard(this);
    m_detecting = true;
    m_autoDetectedAccounts.reset();
    m_autoDetectionError.reset();
    Q_EMIT changed();
    const auto detected = co_await AccountDetectorService::detectAccounts();
    if (!guard.alive())
        co_return;
    m_detecting = false;
    if (detected)
        m_autoDetectedAccounts = *detected;
    else
        m_autoDetectionError = detected.error().description();
    Q_EMIT changed();
    Q_EMIT accountsDetected();
}

void SetupWizardModel::completeSetup()
{
    // Only one registration runs at a time and none after success; a failed one may be retried.
    if (m_isCompleting || m_setupComplete)
        return;
    startTask(runRegistration(), "registration");
}

QCoro::Task<> SetupWizardModel::runRegistration()
{
    const Guard<SetupWizardModel> guard(this);
    m_isCompleting = true;
    m_lastError.reset();
    Q_EMIT changed();
    const QString name = m_relayName && !m_relayName->isEmpty() ? *m_relayName : AppState::defaultRelayName();
    const RegistrationResult result
        = co_await m_appState->registerRelay(m_token, name, m_autoDetectedAccounts.value_or(QList<ManualAccount>()),
                                             m_permissionsOverride, m_serverUrlOverride);
    if (!guard.alive())
        co_return;
    m_isCompleting = false;
    if (result.success) {
        m_setupComplete = true;
        Q_EMIT changed();
        Q_EMIT registrationFinished(true);
        Q_EMIT UiContext::current()->wizardCompleted();
        co_return;
    }
    // A failure without a message stores a fixed text, so lastError is never empty after a
    // failure.
    m_lastError = result.error.value_or(QStringLiteral("Registration failed"));
    Q_EMIT changed();
    Q_EMIT registrationFinished(false);
}

void SetupWizardModel::openSettings(const QString& target)
{
    // A page that cannot be opened is logged where it fails; the screen already says what is missing.
    auto open = [](QString which) -> QCoro::Task<> { (void)co_await PermissionsService::openSystemPreferences(which); };
    // The lambda takes its argument by value so the coroutine keeps its own copy after
    // openSettings returns.
    startTask(open(target), "open settings");
}

void SetupWizardModel::openDashboard()
{
    UiContext::current()->openDashboardConnect();
}

} // namespace velto
