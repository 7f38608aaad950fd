#include "galleryentries.h"

#include "core/appstate.h"
#include "awaittask.h"
#include "gallerysession.h"
#include "core/logbufferservice.h"
#include "ui/logstabstates.h"
#include "ui/settingstabstates.h"
#include "ui/statustabstates.h"
#include "relayserverharness.h"
#include "core/relaystatusservice.h"
#include "ui/setupwizardmodel.h"
#include "ui/statuspresenter.h"
#include "ui/traymenuview.h"
#include "ui/uicontext.h"
#include "ui/veltoapp.h"

#include <QMenu>

namespace velto::gallery {

namespace {

// A fixed token that the reference server did not issue, used by states that only need the wizard
// to hold a token and never register with it.
const QString sampleToken = QStringLiteral("velt_gallery1234_abcdefghijklmnop");

bool load(GallerySession& s, const QString& component)
{
    // Every component loads at the same 1100 × 780 size.
    if (!s.ui().load(component, QSize(1100, 780))) {
        s.error = s.ui().errors();
        return false;
    }
    return true;
}

bool shown(GallerySession& s, const char* objectName)
{
    return test::UiFixture::isShown(s.ui().find(QLatin1String(objectName)));
}

// The wizard with a token taken and the permissions checked.
bool wizardAtPermissions(GallerySession& s)
{
    // The token is handed over before the wizard loads, so the wizard opens in the state that
    // already holds one.
    s.appState().handleRegistrationToken(sampleToken);
    if (!load(s, QStringLiteral("SetupWizard")))
        return false;
    SetupWizardModel* wizard = s.wizard();
    // Waits until the permission probe has answered: Full Disk Access is no longer "unknown" and
    // no check is running.
    return wizard && GallerySession::waitFor([wizard] { return wizard->fullDiskState() != QLatin1String("unknown") && !wizard->checking(); });
}

bool wizardAtCompletion(GallerySession& s)
{
    if (!s.createMessagesDatabase())
        return false;
    s.useAutomationStandIn(false);
    if (!wizardAtPermissions(s))
        return false;
    SetupWizardModel* wizard = s.wizard();
    // next leaves step 0 only when the permission check allows it. Otherwise the error records
    // both permission states.
    wizard->next();
    if (wizard->step() != 1) {
        s.error = QStringLiteral("the wizard did not advance (permissions: FDA %1, Automation %2)")
                      .arg(wizard->fullDiskState(), wizard->automationState());
        return false;
    }
    // The completion step is ready once account detection has finished.
    return GallerySession::waitFor([wizard] { return !wizard->detectingAccounts(); });
}

bool finishRegistration(GallerySession& s, bool expectSuccess)
{
    SetupWizardModel* wizard = s.wizard();
    bool finished = false;
    // Connected before completeSetup runs, so an emission made while completeSetup is still
    // running is not missed.
    QObject::connect(wizard, &SetupWizardModel::registrationFinished, wizard, [&finished] { finished = true; });
    wizard->completeSetup();
    if (!GallerySession::waitFor([&finished] { return finished; }))
        return false;
    // Entries that expect failure pass false, so a registration that wrongly succeeds also fails
    // the state.
    if (wizard->setupComplete() != expectSuccess) {
        s.error = QStringLiteral("registration ended unexpectedly: ") + wizard->lastError();
        return false;
    }
    return true;
}

// The window root on a Mac registered as a relay, showing the dashboard.
bool registeredDashboard(GallerySession& s)
{
    if (!s.createMessagesDatabase())
        return false;
    s.useAutomationStandIn(false);
    if (!s.registerWithServer())
        return false;
    if (!load(s, QStringLiteral("ContentView")))
        return false;
    return GallerySession::waitFor([&s] { return shown(s, "mainLayout"); });
}

// Gives the status tables visible numbers: 12 sent, 31 received, one slow-heartbeat warning and
// two error lines in the log buffer.
void addSampleActivity(AppState& state)
{
    RelayStatusService& status = state.statusService();
    for (int i = 0; i < 12; ++i)
        status.incrementMessagesSentToday();
    for (int i = 0; i < 31; ++i)
        status.incrementMessagesReceivedToday();
    status.appendDiagnostic(LogLevel::warn,
                            QStringLiteral("Heartbeat answered late (2.4 s); the connection to the server is slow today"));
    state.logBuffer().append(LogLevel::error, QStringLiteral("Upload failed: attachment file is missing"));
    state.logBuffer().append(LogLevel::error, QStringLiteral("Send failed: recipient is not reachable"));
}

// Declared here because galleryEntries, defined before it, calls it.
QList<GalleryEntry> shellEntries();

// A dashboard tab's named state, shown inside the dashboard frame.
GalleryEntry tabEntry(const TabState& state)
{
    // The lambda captures the state by value, so the entry stays usable after the tab table that
    // produced it is gone.
    return {QStringLiteral("dashboard-") + state.name, [state](GallerySession& s) {
                if (state.setUpMac) {
                    if (!s.createMessagesDatabase())
                        return false;
                    s.useAutomationStandIn(false);
                }
                state.apply(s.appState());
                if (!load(s, QStringLiteral("MainLayout")))
                    return false;
                QString key = state.tab;
                // For example, "StatusTab" loses "Tab" to become "Status", then "status". The tab
                // object is then looked up as "statusTab".
                key.chop(3); // "StatusTab" -> "status"
                key = key.toLower();
                // Switching currentTab on the loaded MainLayout is what brings the chosen tab into
                // view.
                s.ui().root()->setProperty("currentTab", key);
                const QString tabName = key + QStringLiteral("Tab");
                if (!GallerySession::waitFor([&s, tabName] { return test::UiFixture::isShown(s.ui().find(tabName)); })) {
                    s.error = tabName + QStringLiteral(" not shown");
                    return false;
                }
                // The optional adjust hook changes the shown tab item itself after it appears.
                if (state.adjust)
                    state.adjust(*s.ui().find(tabName));
                // A set-up Mac shows its permissions granted once the tab's own probe has answered.
                if (state.setUpMac && !GallerySession::waitFor([&s] {
                        return s.ui().text(QStringLiteral("permissionWord_fullDisk")) == QLatin1String("Granted")
                            && s.ui().text(QStringLiteral("permissionWord_automation")) == QLatin1String("Granted");
                    })) {
                    s.error = QStringLiteral("permissions not granted: Full Disk Access %1, Automation %2")
                                  .arg(s.ui().text(QStringLiteral("permissionWord_fullDisk")),
                                       s.ui().text(QStringLiteral("permissionWord_automation")));
                    return false;
                }
                return true;
            }};
}

} // namespace

QList<GalleryEntry> galleryEntries()
{
    QList<GalleryEntry> entries = shellEntries();
    // Order: status, then logs, then settings states, after all shell entries.
    for (const auto& states : {statusTabStates(), logsTabStates(), settingsTabStates()})
        for (const TabState& state : states)
            entries.append(tabEntry(state));
    return entries;
}

namespace {
QList<GalleryEntry> shellEntries()
{
    return {
        {QStringLiteral("permissions-gate-both-missing"),
         [](GallerySession& s) {
             // No Messages database and a refused Automation probe.
             s.useAutomationStandIn(true);
             if (!load(s, QStringLiteral("PermissionsGate")))
                 return false;
             return GallerySession::waitFor([&s] {
                 // The state is reached only once both missing-permission rows show and Check
                 // Again is enabled.
                 return shown(s, "gateFullDiskRow") && shown(s, "gateAutomationRow")
                     && s.ui().find(QStringLiteral("gateCheckAgain"))->isEnabled();
             });
         }},
        {QStringLiteral("wizard-waiting"),
         [](GallerySession& s) {
             if (!load(s, QStringLiteral("SetupWizard")))
                 return false;
             return shown(s, "waitingScreen");
         }},
        {QStringLiteral("wizard-permissions-fda-denied-override"),
         [](GallerySession& s) {
             s.useAutomationStandIn(false);
             return wizardAtPermissions(s);
         }},
        {QStringLiteral("wizard-completion-summary"), [](GallerySession& s) { return wizardAtCompletion(s); }},
        {QStringLiteral("wizard-completion-failed-hint"),
         [](GallerySession& s) {
             if (!wizardAtCompletion(s))
                 return false;
             // Nothing listens on port 9: the server cannot be reached.
             s.wizard()->setServerUrlOverride(QStringLiteral("ws://127.0.0.1:9/relay"));
             return finishRegistration(s, false);
         }},
        {QStringLiteral("wizard-success"),
         [](GallerySession& s) {
             // A token issued by the running reference server, unlike sampleToken, so the
             // registration at the end can actually succeed.
             const QString token = s.server().issueRegistrationToken();
             if (token.isEmpty() || !s.createMessagesDatabase())
                 return false;
             s.useAutomationStandIn(false);
             s.appState().handleRegistrationToken(token);
             if (!load(s, QStringLiteral("SetupWizard")))
                 return false;
             SetupWizardModel* wizard = s.wizard();
             // Waits on canGoNext directly instead of using wizardAtPermissions, because this path
             // handles its own token.
             if (!GallerySession::waitFor([wizard] { return wizard->canGoNext(); }))
                 return false;
             wizard->next();
             if (!GallerySession::waitFor([wizard] { return !wizard->detectingAccounts(); }))
                 return false;
             // Points the wizard at the harness, so completeSetup registers against the local
             // reference server.
             wizard->setServerUrlOverride(s.server().wsUrl().toString());
             return finishRegistration(s, true);
         }},
        {QStringLiteral("relay-switch-alert"),
         [](GallerySession& s) {
             if (!registeredDashboard(s))
                 return false;
             // A second token handed to an already registered Mac is expected to bring up the
             // relay-switch message.
             s.appState().handleRegistrationToken(QStringLiteral("velt_newrelay99_zyxwvutsrqponm"));
             return GallerySession::waitFor([&s] { return shown(s, "relaySwitchMessage"); });
         }},
        {QStringLiteral("relay-switch-success"),
         [](GallerySession& s) {
             if (!registeredDashboard(s))
                 return false;
             s.appState().setShowRelaySwitchSuccess(true);
             return GallerySession::waitFor([&s] { return shown(s, "relaySwitchGotIt"); });
         }},
        {QStringLiteral("dashboard"), [](GallerySession& s) { return registeredDashboard(s); }},
        {QStringLiteral("tray-menu-connected"),
         [](GallerySession& s) {
             // Registers without a Messages database, because only the tray menu is rendered.
             if (!s.registerWithServer())
                 return false;
             // The relay's name as the stored set-up gives it.
             test::await(s.appState().statusService().initialize());
             s.appState().statusService().setConnectionState(
                 {.connectionStage = ConnectionStage::connected, .connected = true});
             s.appState().statusService().recordHeartbeat();
             addSampleActivity(s.appState());
             // Static, so both objects are built once per process and never deleted; the menu
             // outlives this set-up function and the session that renders it.
             static VeltoApp* app = new VeltoApp(&s.appState());
             static TrayMenuView* menu = new TrayMenuView(app, s.ui().context().status(), nullptr);
             // With a menu set, render grabs the menu instead of the window.
             s.setMenu(menu->menu());
             return true;
         }},
    };
}
} // namespace

} // namespace velto::gallery
