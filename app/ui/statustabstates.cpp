/*
 * Defines the screen gallery's Status tab states, each a name, the tab and a lambda that drives a
 * real AppState's status service into the situation to show. putConnectedRelay is shared by the
 * connected state and exported through the header for other callers. The states cover awaiting
 * setup, connecting, connected with diagnostics, and error.
 */
#include "statustabstates.h"

#include "core/appstate.h"
#include "core/logbufferservice.h"
#include "core/relaystatusservice.h"

namespace velto {

void putConnectedRelay(AppState& app)
{
    RelayStatusService& status = app.statusService();
    // All three permissions start granted; contacts being granted is what lets canSyncContacts
    // turn true once connected.
    PermissionSnapshot permissions = PermissionSnapshot::empty();
    permissions.fullDisk.state = PermissionState::granted;
    permissions.automation.state = PermissionState::granted;
    permissions.contacts.state = PermissionState::granted;
    status.updatePermissions(permissions);
    // The identity fields come with the connecting stage; the connected update that follows
    // carries only the stage and the flag.
    status.setConnectionState({.connectionStage = ConnectionStage::connecting,
                               .relayId = QStringLiteral("rly_7f3a2c91d4e84b0f"),
                               .tenantId = QStringLiteral("ten_0042"),
                               .tenantName = QStringLiteral("Northwind Dental"),
                               .manualAccounts = QStringList{QStringLiteral("+15551234567"),
                                                             QStringLiteral("frontdesk@northwind.example")},
                               .backendUrl = QStringLiteral("wss://api.velto.example/relay")});
    status.setConnectionState({.connectionStage = ConnectionStage::connected, .connected = true});
    // A fresh heartbeat gives the tab a time to show and lets the presenter arm its stale timer.
    status.recordHeartbeat();
    // Counters only move by increments, so 12 and 37 are reached one message at a time.
    for (int i = 0; i < 12; ++i)
        status.incrementMessagesSentToday();
    for (int i = 0; i < 37; ++i)
        status.incrementMessagesReceivedToday();
}

QList<TabState> statusTabStates()
{
    const QString tab = QStringLiteral("StatusTab");
    return {
        {QStringLiteral("status-awaiting-setup"), tab,
         [](AppState& app) {
             app.statusService().setConnectionState({.connectionStage = ConnectionStage::awaitingSetup});
         }},
        {QStringLiteral("status-connecting"), tab,
         [](AppState& app) {
             app.statusService().setConnectionState({.connectionStage = ConnectionStage::connecting,
                                                     .relayId = QStringLiteral("rly_7f3a2c91d4e84b0f"),
                                                     .tenantName = QStringLiteral("Northwind Dental")});
             app.statusService().appendDiagnostic(LogLevel::info, QStringLiteral("Connecting to server"));
         }},
        {QStringLiteral("status-connected"), tab,
         [](AppState& app) {
             putConnectedRelay(app);
             RelayStatusService& status = app.statusService();
             // Three entries, exactly shownDiagnostics, so all of them appear; none is at error
             // level, so errorDiagnostic stays empty.
             status.appendDiagnostic(LogLevel::warn, QStringLiteral("Heartbeat late by 12s"));
             status.appendDiagnostic(LogLevel::debug, QStringLiteral("Account detection: 2 accounts"));
             status.appendDiagnostic(LogLevel::info, QStringLiteral("Contacts synced (214)"));
         }},
        {QStringLiteral("status-error"), tab,
         [](AppState& app) {
             RelayStatusService& status = app.statusService();
             status.setConnectionState({.connectionStage = ConnectionStage::error,
                                        .relayId = QStringLiteral("rly_7f3a2c91d4e84b0f"),
                                        .tenantName = QStringLiteral("Northwind Dental"),
                                        .backendUrl = QStringLiteral("wss://api.velto.example/relay")});
             // The warning added after it is newer, yet errorDiagnostic still shows this line,
             // because the search stops at the newest entry at error level.
             status.appendDiagnostic(LogLevel::error, QStringLiteral("Authentication failed: invalid API key"));
             status.appendDiagnostic(LogLevel::warn, QStringLiteral("Reconnecting in 8s"));
         }},
    };
}

} // namespace velto
