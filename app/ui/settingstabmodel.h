#pragma once

#include "permissions/permissionsnapshot.h"
#include "core/relaystatusstate.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace velto {

class AppState;

// The Settings tab: the connection identity, the three permissions with a re-check, the two
// switches and the set-up reset. Colours are named by role; the screen maps them to its theme.
class SettingsTabModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The application state the tab shows (an AppState); set once by the screen.
    Q_PROPERTY(QObject* appState READ appStateObject WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QString backendUrl READ backendUrl NOTIFY stateChanged)
    Q_PROPERTY(QString tenantId READ tenantId NOTIFY stateChanged)
    Q_PROPERTY(QString tenantName READ tenantName NOTIFY stateChanged)
    Q_PROPERTY(QString relayId READ relayId NOTIFY stateChanged)
    Q_PROPERTY(QString relayName READ relayName NOTIFY stateChanged)
    Q_PROPERTY(QStringList manualAccounts READ manualAccounts NOTIFY stateChanged)

    // One map per permission row, in row order: title, target, state, word, symbol, color,
    // detail (empty unless shown), canOpenSettings.
    Q_PROPERTY(QVariantList permissionRows READ permissionRows NOTIFY permissionsChanged)
    Q_PROPERTY(bool isCheckingPerms READ isCheckingPerms NOTIFY isCheckingPermsChanged)

    Q_PROPERTY(bool hasAutoLaunch READ hasAutoLaunch NOTIFY appStateChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool isTogglingLaunch READ isTogglingLaunch NOTIFY isTogglingLaunchChanged)
    Q_PROPERTY(bool batchSyncEnabled READ batchSyncEnabled WRITE setBatchSyncEnabled NOTIFY batchSyncEnabledChanged)

    Q_PROPERTY(bool canReset READ canReset NOTIFY stateChanged)
    Q_PROPERTY(bool showResetConfirm READ showResetConfirm NOTIFY showResetConfirmChanged)
    Q_PROPERTY(bool isResetting READ isResetting NOTIFY isResettingChanged)

public:
    explicit SettingsTabModel(QObject* parent = nullptr);
    explicit SettingsTabModel(AppState* appState, QObject* parent = nullptr);

    QObject* appStateObject() const;
    void setAppState(QObject* appState);

    QString backendUrl() const;
    QString tenantId() const;
    QString tenantName() const;
    QString relayId() const;
    QString relayName() const;
    QStringList manualAccounts() const;

    const PermissionSnapshot& permissions() const { return m_permissions; }
    QVariantList permissionRows() const;
    bool isCheckingPerms() const { return m_isCheckingPerms; }

    bool hasAutoLaunch() const;
    bool launchAtLogin() const { return m_launchAtLogin; }
    bool isTogglingLaunch() const { return m_isTogglingLaunch; }
    bool batchSyncEnabled() const;
    void setBatchSyncEnabled(bool enabled);

    bool canReset() const;
    bool showResetConfirm() const { return m_showResetConfirm; }
    bool isResetting() const { return m_isResetting; }

    // What the tab does when it is shown: the cached permissions, then the system's launch-at-login
    // value. Loading the value is not a change by the user, so it asks the system for nothing.
    Q_INVOKABLE void load();
    Q_INVOKABLE void rerunPermissions();
    // The user flipped the switch. A refused change puts the switch back without asking the system
    // again, so two refusals can never make the switch alternate.
    Q_INVOKABLE void setLaunchAtLoginByUser(bool enabled);
    Q_INVOKABLE void openSystemSettings(const QString& target);
    Q_INVOKABLE void requestReset();
    Q_INVOKABLE void cancelReset();
    // "Yes, Reset": stops the relay, removes the configuration and sends the window back to setup.
    Q_INVOKABLE void confirmReset();

    struct PermissionLook {
        QString word;
        QString symbol; // the name of the icon drawn before the word
        QString color;
    };
    static PermissionLook permissionLook(PermissionState state);

Q_SIGNALS:
    void appStateChanged();
    void stateChanged();
    void permissionsChanged();
    void isCheckingPermsChanged();
    void launchAtLoginChanged();
    void isTogglingLaunchChanged();
    void batchSyncEnabledChanged();
    void showResetConfirmChanged();
    void isResettingChanged();
    // load() finished (permissions and switch in place).
    void loaded();
    // A reset ended; `succeeded` false when the configuration could not be removed.
    void resetFinished(bool succeeded);

private:
    const RelayRuntimeState& state() const;
    QCoro::Task<> runLoad();
    QCoro::Task<> runRecheck();
    QCoro::Task<> runReset();
    void setPermissions(const PermissionSnapshot& snapshot);
    void setLaunchAtLogin(bool enabled);
    void setFlag(bool SettingsTabModel::*flag, bool value, void (SettingsTabModel::*changed)());

    QPointer<AppState> m_appState;
    PermissionSnapshot m_permissions = PermissionSnapshot::empty();
    bool m_isCheckingPerms = false;
    bool m_launchAtLogin = false;
    bool m_isTogglingLaunch = false;
    bool m_showResetConfirm = false;
    bool m_isResetting = false;
};

} // namespace velto
