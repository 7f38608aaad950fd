#pragma once

#include "core/relaystatusstate.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <chrono>

class QTimer;

namespace velto {

class AppState;

// The Status tab's rules: which quick actions may run, their busy flags and error lines, the
// connection dot and message, the newest diagnostics, the relay details and today's figures.
// Everything but the busy flags and error texts is read from the status service and re-read
// whenever it changes. Colours are named by role ("red", "green", "orange", "gray", "blue");
// the screen maps the names to its theme.
class StatusTabModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The application state the tab shows (an AppState); set once by the screen.
    Q_PROPERTY(QObject* appState READ appStateObject WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(bool isStarting READ isStarting NOTIFY busyChanged)
    Q_PROPERTY(bool isStopping READ isStopping NOTIFY busyChanged)
    Q_PROPERTY(bool isRestarting READ isRestarting NOTIFY busyChanged)
    Q_PROPERTY(bool isSyncingContacts READ isSyncingContacts NOTIFY busyChanged)
    Q_PROPERTY(bool anyOperationInProgress READ anyOperationInProgress NOTIFY busyChanged)
    Q_PROPERTY(QString controlError READ controlError NOTIFY errorsChanged)
    Q_PROPERTY(QString syncContactsError READ syncContactsError NOTIFY errorsChanged)

    Q_PROPERTY(QString stage READ stage NOTIFY stateChanged)
    Q_PROPERTY(bool isAwaitingSetup READ isAwaitingSetup NOTIFY stateChanged)
    Q_PROPERTY(bool isError READ isError NOTIFY stateChanged)
    Q_PROPERTY(bool isPending READ isPending NOTIFY stateChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY stateChanged)
    Q_PROPERTY(QString indicatorColor READ indicatorColor NOTIFY stateChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY stateChanged)
    Q_PROPERTY(QString errorDiagnostic READ errorDiagnostic NOTIFY stateChanged)
    Q_PROPERTY(QVariantList recentDiagnostics READ recentDiagnostics NOTIFY stateChanged)

    Q_PROPERTY(bool canStart READ canStart NOTIFY actionsChanged)
    Q_PROPERTY(bool canStop READ canStop NOTIFY actionsChanged)
    Q_PROPERTY(bool canRestart READ canRestart NOTIFY actionsChanged)
    Q_PROPERTY(bool canSyncContacts READ canSyncContacts NOTIFY actionsChanged)

    Q_PROPERTY(QString tenantName READ tenantName NOTIFY stateChanged)
    Q_PROPERTY(QString relayId READ relayId NOTIFY stateChanged)
    Q_PROPERTY(QString relayName READ relayName NOTIFY stateChanged)
    Q_PROPERTY(QString lastHeartbeatText READ lastHeartbeatText NOTIFY stateChanged)
    Q_PROPERTY(QString backendUrl READ backendUrl NOTIFY stateChanged)
    Q_PROPERTY(QStringList manualAccounts READ manualAccounts NOTIFY stateChanged)

    Q_PROPERTY(QString messagesSentToday READ messagesSentToday NOTIFY stateChanged)
    Q_PROPERTY(QString messagesReceivedToday READ messagesReceivedToday NOTIFY stateChanged)
    Q_PROPERTY(QString uptimeText READ uptimeText NOTIFY uptimeTextChanged)

public:
    explicit StatusTabModel(QObject* parent = nullptr);
    explicit StatusTabModel(AppState* appState, QObject* parent = nullptr);
    ~StatusTabModel() override;

    QObject* appStateObject() const;
    void setAppState(QObject* appState);

    bool isStarting() const { return m_isStarting; }
    bool isStopping() const { return m_isStopping; }
    bool isRestarting() const { return m_isRestarting; }
    bool isSyncingContacts() const { return m_isSyncingContacts; }
    // A running contacts sync does not block Start, Stop or Restart.
    bool anyOperationInProgress() const { return m_isStarting || m_isStopping || m_isRestarting; }
    QString controlError() const { return m_controlError; }
    QString syncContactsError() const { return m_syncContactsError; }

    QString stage() const;
    bool isAwaitingSetup() const;
    bool isError() const;
    bool isPending() const;
    bool connected() const;
    QString indicatorColor() const;
    QString statusMessage() const { return statusMessage(state().connectionStage); }
    QString errorDiagnostic() const { return newestErrorDiagnostic(state().diagnostics); }
    QVariantList recentDiagnostics() const;

    bool canStart() const;
    bool canStop() const;
    bool canRestart() const;
    bool canSyncContacts() const;

    QString tenantName() const { return orDash(state().tenantName); }
    QString relayId() const { return orDash(state().relayId); }
    QString relayName() const { return orDash(state().relayName); }
    QString lastHeartbeatText() const;
    QString backendUrl() const { return orDash(state().backendUrl); }
    QStringList manualAccounts() const { return state().manualAccounts.value_or(QStringList()); }
    QString messagesSentToday() const { return QString::number(state().messagesSentToday); }
    QString messagesReceivedToday() const { return QString::number(state().messagesReceivedToday); }
    QString uptimeText() const;

    // The four quick actions; each runs in its own main-thread task and does nothing while its
    // button would be disabled.
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void restart();
    Q_INVOKABLE void syncContacts();

    // The rules, for the screen and the tests.
    static QString statusMessage(ConnectionStage stage);
    static QString uptimeText(std::chrono::duration<double> uptime);
    // Role colour of a diagnostic's dot.
    static QString levelColor(LogLevel level);
    // The newest diagnostic at level error, searched from the newest backwards; empty when none.
    static QString newestErrorDiagnostic(const QList<DiagnosticEntry>& diagnostics);
    static QString orDash(const std::optional<QString>& value);

    static constexpr int shownDiagnostics = 3;

Q_SIGNALS:
    void appStateChanged();
    void busyChanged();
    void errorsChanged();
    void stateChanged();
    void actionsChanged();
    void uptimeTextChanged();

private:
    const RelayRuntimeState& state() const;
    void onStateChanged();
    void scheduleUptimeTick();
    void setBusy(bool StatusTabModel::*flag, bool value);
    void setControlError(const QString& error);
    void setSyncContactsError(const QString& error);

    QCoro::Task<> runStart();
    QCoro::Task<> runStop();
    QCoro::Task<> runRestart();
    QCoro::Task<> runSyncContacts();

    QPointer<AppState> m_appState;
    bool m_isStarting = false;
    bool m_isStopping = false;
    bool m_isRestarting = false;
    bool m_isSyncingContacts = false;
    QString m_controlError;
    QString m_syncContactsError;
    QString m_lastUptimeText;
    // The uptime text changes each minute with no other change to the state; one single-shot
    // timer, set to the next minute boundary, runs only while connected.
    QTimer* m_uptimeTick;
};

} // namespace velto
