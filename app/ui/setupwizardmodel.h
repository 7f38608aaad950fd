/*
 * Declares the wizard model that QML binds to. Every property but the constant stepLabels shares
 * the single changed notification, so any change makes the screen re-read them all, and only
 * permissionsOverride can be written. Token, permission and account results are held as optionals
 * and read as empty strings when absent. Step 0 is the permissions step and step 1, the last
 * label, the completion step.
 */
#pragma once

#include "contacts/manualaccount.h"
#include "permissions/permissionsnapshot.h"
#include "contacts/validationservice.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace velto {

class AppState;

// The set-up wizard's state and actions: waits for a registration token, checks it, checks
// the permissions, detects the Mac's accounts and registers the relay. The state lives as
// long as the wizard is shown.
class SetupWizardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // "waiting" (no token yet) or "content".
    Q_PROPERTY(QString screen READ screen NOTIFY changed)
    Q_PROPERTY(int step READ step NOTIFY changed)
    Q_PROPERTY(QStringList stepLabels READ stepLabels CONSTANT)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY changed)
    Q_PROPERTY(bool canGoNext READ canGoNext NOTIFY changed)
    Q_PROPERTY(QString nextLabel READ nextLabel NOTIFY changed)
    Q_PROPERTY(bool showsNavigation READ showsNavigation NOTIFY changed)

    Q_PROPERTY(QString token READ token NOTIFY changed)
    Q_PROPERTY(QString tokenStatus READ tokenStatus NOTIFY changed)
    Q_PROPERTY(QString tokenError READ tokenError NOTIFY changed)

    Q_PROPERTY(QString fullDiskState READ fullDiskState NOTIFY changed)
    Q_PROPERTY(QString fullDiskDetail READ fullDiskDetail NOTIFY changed)
    Q_PROPERTY(QString automationState READ automationState NOTIFY changed)
    Q_PROPERTY(QString automationDetail READ automationDetail NOTIFY changed)
    Q_PROPERTY(QString contactsState READ contactsState NOTIFY changed)
    Q_PROPERTY(QString contactsDetail READ contactsDetail NOTIFY changed)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(bool permissionsOverride READ permissionsOverride WRITE setPermissionsOverride NOTIFY changed)

    Q_PROPERTY(QString organizationText READ organizationText NOTIFY changed)
    Q_PROPERTY(QString nameText READ nameText NOTIFY changed)
    Q_PROPERTY(QString tokenSummary READ tokenSummary NOTIFY changed)
    Q_PROPERTY(bool detectingAccounts READ detectingAccounts NOTIFY changed)
    Q_PROPERTY(QString accountsText READ accountsText NOTIFY changed)

    Q_PROPERTY(QString lastError READ lastError NOTIFY changed)
    Q_PROPERTY(QString errorHint READ errorHint NOTIFY changed)
    Q_PROPERTY(bool isCompleting READ isCompleting NOTIFY changed)
    Q_PROPERTY(bool setupComplete READ setupComplete NOTIFY changed)

public:
    explicit SetupWizardModel(QObject* parent = nullptr);

    // Only ever moves from waiting to content, once a pending token has been taken.
    QString screen() const { return m_welcomeComplete ? QStringLiteral("content") : QStringLiteral("waiting"); }
    int step() const { return m_step; }
    QStringList stepLabels() const;
    // Looks only at the step; back() also refuses while registration runs.
    bool canGoBack() const { return m_step > 0; }
    bool canGoNext() const;
    QString nextLabel() const;
    // With two labels, navigation shows on step 0 and is hidden on the completion step.
    bool showsNavigation() const { return m_step < stepLabels().size() - 1; }

    QString token() const { return m_token; }
    QString tokenStatus() const { return rawValue(m_tokenStatus); }
    // Absent values read as empty strings, here and in the detail getters below.
    QString tokenError() const { return m_tokenError.value_or(QString()); }

    QString fullDiskState() const { return permissionStateRawValue(m_fullDisk.state); }
    QString fullDiskDetail() const { return m_fullDisk.detail.value_or(QString()); }
    QString automationState() const { return permissionStateRawValue(m_automation.state); }
    QString automationDetail() const { return m_automation.detail.value_or(QString()); }
    QString contactsState() const { return permissionStateRawValue(m_contacts.state); }
    QString contactsDetail() const { return m_contacts.detail.value_or(QString()); }
    bool checking() const { return m_checking; }
    bool permissionsOverride() const { return m_permissionsOverride; }
    void setPermissionsOverride(bool value);

    QString organizationText() const;
    QString nameText() const;
    QString tokenSummary() const;
    bool detectingAccounts() const;
    QString accountsText() const;
    // Returns the optional itself, unlike nameText, so callers can tell a missing name from the
    // Default shown on screen.
    std::optional<QString> relayName() const { return m_relayName; }

    QString lastError() const { return m_lastError.value_or(QString()); }
    QString errorHint() const;
    bool isCompleting() const { return m_isCompleting; }
    bool setupComplete() const { return m_setupComplete; }

    // Where registration goes instead of the configured server (tests, the gallery, a demo
    // against a local server); not part of the screens.
    void setServerUrlOverride(std::optional<QString> url) { m_serverUrlOverride = std::move(url); }

    // Steps back one; returning to step 0 triggers the one-time automatic permission check.
    Q_INVOKABLE void back();
    Q_INVOKABLE void next();
    // Starts a fresh check unless one is running; results arrive through permissionsChecked.
    Q_INVOKABLE void checkPermissions();
    // The content was shown, or the step went back to the permissions: checks once.
    Q_INVOKABLE void autoCheckPermissions();
    // The completion step was shown: detects the accounts unless it has an answer.
    Q_INVOKABLE void completionShown();
    // Starts registration with the current token; the outcome arrives through
    // registrationFinished.
    Q_INVOKABLE void completeSetup();
    // Opens the named system preferences page without waiting for it; a failure is not reported to
    // the screen.
    Q_INVOKABLE void openSettings(const QString& target);
    Q_INVOKABLE void openDashboard();

Q_SIGNALS:
    void changed();
    void permissionsChecked();
    void accountsDetected();
    void registrationFinished(bool success);

private:
    void takePendingToken();
    void validateToken();
    QCoro::Task<> runPermissionCheck();
    QCoro::Task<> runAccountDetection();
    QCoro::Task<> runRegistration();

    // Taken from the current UiContext at construction and connected to at once, so that state
    // must exist before the model is built.
    AppState* m_appState;
    // Set once a token has been taken; it selects the screen and stops further tokens from being
    // taken.
    bool m_welcomeComplete = false;
    bool m_hasAutoCheckedPermissions = false;
    int m_step = 0;
    QString m_token;
    TokenStatus m_tokenStatus = TokenStatus::idle;
    std::optional<QString> m_tokenError;
    // Filled only from a valid token's organization name; none shows as a dash.
    std::optional<QString> m_tenantName;
    std::optional<QString> m_relayName;
    PermissionDetail m_fullDisk;
    PermissionDetail m_contacts;
    PermissionDetail m_automation;
    bool m_checking = false;
    // True from the start: a user who granted access that the check cannot see is not stuck.
    bool m_permissionsOverride = true;
    // Empty until detection answers; after a finished run exactly one of this and the error below
    // is set.
    std::optional<QList<ManualAccount>> m_autoDetectedAccounts;
    std::optional<QString> m_autoDetectionError;
    bool m_detecting = false;
    // Set only by a failed registration and cleared when the next one starts.
    std::optional<QString> m_lastError;
    bool m_isCompleting = false;
    // Once true, completeSetup does nothing more.
    bool m_setupComplete = false;
    std::optional<QString> m_serverUrlOverride;
};

} // namespace velto
