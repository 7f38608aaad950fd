// The Status tab's rules on a real application state: which quick actions are open in each stage,
// the connection dot and words, the newest diagnostics, the details and the uptime text; and
// Start, Stop and a refused Start against the reference server with a simulated Messages database.
#include "core/appstate.h"
#include "awaittask.h"
#include "common/configuration.h"
#include "messagessimulator.h"
#include "core/relaymanager.h"
#include "relayserverharness.h"
#include "core/relaystatusservice.h"
#include "ui/statustabmodel.h"
#include "tabstateshots.h"
#include "testsupport.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>

using namespace velto;

namespace {

// Three-way column for the contacts permission; unknown means no permission snapshot is pushed at
// all.
enum class Contacts { unknown, granted, denied };

// Starts from an empty snapshot and grants Full Disk and Automation, so only the contacts state
// differs between rows.
PermissionSnapshot snapshotWithContacts(PermissionState state)
{
    PermissionSnapshot snapshot = PermissionSnapshot::empty();
    snapshot.fullDisk.state = PermissionState::granted;
    snapshot.automation.state = PermissionState::granted;
    snapshot.contacts.state = state;
    return snapshot;
}

} // namespace

// Metatypes so the stage and the contacts enum can be data columns.
Q_DECLARE_METATYPE(ConnectionStage)
Q_DECLARE_METATYPE(Contacts)

class TestStatusTab : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the tests: temporary home, simulated Messages database, reference server,
    // then the environment variable.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        sim::MessagesSimulator simulator(m_home.path());
        QVERIFY(simulator.init().ok());
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
        qputenv("DISABLE_AUTO_START", "true");
    }

    // Zero and negative times read as a dash; under an hour only whole minutes show, rounded down
    // (3599.9 s gives 59m); from one hour the text is hours and minutes, with no roll-over into
    // days (180000 s gives 50h 0m).
    void uptimeText_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("disconnected") << 0.0 << QStringLiteral("—");
        QTest::newRow("negative") << -3.0 << QStringLiteral("—");
        QTest::newRow("half a second") << 0.5 << QStringLiteral("0m");
        QTest::newRow("59 s") << 59.0 << QStringLiteral("0m");
        QTest::newRow("45 min") << 2700.0 << QStringLiteral("45m");
        QTest::newRow("just under an hour") << 3599.9 << QStringLiteral("59m");
        QTest::newRow("one hour") << 3600.0 << QStringLiteral("1h 0m");
        QTest::newRow("1 h 2 min") << 3725.0 << QStringLiteral("1h 2m");
        QTest::newRow("2 h 5 min") << 7500.0 << QStringLiteral("2h 5m");
        QTest::newRow("two days") << 180000.0 << QStringLiteral("50h 0m");
    }

    void uptimeText()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        // The seconds are handed over as a double-based duration, so fractional rows such as 0.5 s
        // reach the formatter unchanged.
        QCOMPARE(StatusTabModel::uptimeText(std::chrono::duration<double>(seconds)), text);
    }

    // Each stage's words, dot and open actions, with the contacts permission deciding Sync Contacts.
    void actionRules_data()
    {
        QTest::addColumn<ConnectionStage>("stage");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<Contacts>("contacts");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("color");
        // start, stop, restart, sync contacts
        QTest::addColumn<QList<bool>>("open");

        using S = ConnectionStage;
        QTest::newRow("awaiting setup") << S::awaitingSetup << false << Contacts::granted
                                        << QStringLiteral("Awaiting setup") << QStringLiteral("gray")
                                        << QList<bool>{true, false, false, false};
        QTest::newRow("idle") << S::idle << false << Contacts::granted << QStringLiteral("Idle")
                              << QStringLiteral("gray") << QList<bool>{true, false, false, false};
        QTest::newRow("ready") << S::ready << false << Contacts::granted << QStringLiteral("Ready to connect")
                               << QStringLiteral("gray") << QList<bool>{true, false, false, false};
        // While connecting every action is shut, Start included.
        QTest::newRow("connecting") << S::connecting << false << Contacts::granted << QStringLiteral("Connecting...")
                                    << QStringLiteral("orange") << QList<bool>{false, false, false, false};
        QTest::newRow("connected, contacts granted") << S::connected << true << Contacts::granted
                                                     << QStringLiteral("Connected to server") << QStringLiteral("green")
                                                     << QList<bool>{false, true, true, true};
        QTest::newRow("connected, contacts denied") << S::connected << true << Contacts::denied
                                                    << QStringLiteral("Connected to server") << QStringLiteral("green")
                                                    << QList<bool>{false, true, true, false};
        // With no snapshot Sync Contacts stays shut, just as when contacts is denied.
        QTest::newRow("connected, no snapshot") << S::connected << true << Contacts::unknown
                                                << QStringLiteral("Connected to server") << QStringLiteral("green")
                                                << QList<bool>{false, true, true, false};
        QTest::newRow("error") << S::error << false << Contacts::granted << QStringLiteral("Connection error")
                               << QStringLiteral("red") << QList<bool>{true, false, false, false};
    }

    void actionRules()
    {
        QFETCH(ConnectionStage, stage);
        QFETCH(bool, connected);
        QFETCH(Contacts, contacts);
        QFETCH(QString, message);
        QFETCH(QString, color);
        QFETCH(QList<bool>, open);

        // Each row gets its own AppState and model, so no state leaks between rows.
        AppState app;
        StatusTabModel model(&app);
        QSignalSpy actions(&model, &StatusTabModel::actionsChanged);
        if (contacts != Contacts::unknown)
            app.statusService().updatePermissions(
                snapshotWithContacts(contacts == Contacts::granted ? PermissionState::granted : PermissionState::denied));
        app.statusService().setConnectionState({.connectionStage = stage, .connected = connected});
        // Setting the connection state must have emitted actionsChanged at least once, so the open
        // actions follow the status service.
        QVERIFY(actions.count() > 0);
        QCOMPARE(model.statusMessage(), message);
        QCOMPARE(model.indicatorColor(), color);
        QCOMPARE(model.isAwaitingSetup(), stage == ConnectionStage::awaitingSetup);
        QCOMPARE((QList<bool>{model.canStart(), model.canStop(), model.canRestart(), model.canSyncContacts()}), open);
        // Lets pending status writes finish before the AppState goes out of scope.
        app.statusService().waitForPendingWrites();
    }

    // Only the newest three diagnostics are listed, oldest first; the error line is the newest error.
    void diagnostics()
    {
        AppState app;
        StatusTabModel model(&app);
        RelayStatusService& status = app.statusService();
        // Four diagnostics are appended; only the newest three are kept, oldest first, so "first
        // error" drops out and the list runs second error, Connection lost, Reconnecting.
        status.appendDiagnostic(LogLevel::error, QStringLiteral("first error"));
        status.appendDiagnostic(LogLevel::error, QStringLiteral("second error"));
        status.appendDiagnostic(LogLevel::warn, QStringLiteral("Connection lost"));
        status.appendDiagnostic(LogLevel::info, QStringLiteral("Reconnecting"));
        const QVariantList lines = model.recentDiagnostics();
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0).toMap().value(QStringLiteral("message")).toString(), QStringLiteral("second error"));
        QCOMPARE(lines.at(0).toMap().value(QStringLiteral("color")).toString(), QStringLiteral("red"));
        // Colours follow the level: error red, warn orange, info blue.
        QCOMPARE(lines.at(1).toMap().value(QStringLiteral("color")).toString(), QStringLiteral("orange"));
        QCOMPARE(lines.at(2).toMap().value(QStringLiteral("message")).toString(), QStringLiteral("Reconnecting"));
        QCOMPARE(lines.at(2).toMap().value(QStringLiteral("color")).toString(), QStringLiteral("blue"));
        const QString time = lines.at(2).toMap().value(QStringLiteral("time")).toString();
        QVERIFY2(QTime::fromString(time, QStringLiteral("HH:mm:ss")).isValid(), qPrintable(time));
        // The error line is the newest error even though a warning and an info line came after it;
        // an empty list gives an empty string.
        QCOMPARE(model.errorDiagnostic(), QStringLiteral("second error"));
        QCOMPARE(StatusTabModel::newestErrorDiagnostic({}), QString());
    }

    // Identity rows show "—" until known; the heartbeat reads as local HH:mm:ss; uptime runs from
    // the moment the connection came up.
    void detailsAndFigures()
    {
        AppState app;
        RelayStatusService& status = app.statusService();
        QDateTime now = QDateTime::currentDateTime();
        // The clock lambda captures now by reference, so moving now forward below moves the
        // service's clock as well.
        status.setClock([&now] { return now; });
        StatusTabModel model(&app);
        QCOMPARE(model.lastHeartbeatText(), QStringLiteral("—"));
        QCOMPARE(model.tenantName(), QStringLiteral("—"));
        QCOMPARE(model.uptimeText(), QStringLiteral("—"));

        status.setConnectionState({.connectionStage = ConnectionStage::connected,
                                   .connected = true,
                                   .relayId = QStringLiteral("relay-1"),
                                   .tenantName = QStringLiteral("Acme"),
                                   .manualAccounts = QStringList{QStringLiteral("+15551234567")}});
        // The connection came up at the starting time; moving 3725 s on and recording the
        // heartbeat then makes the uptime 3725 s, which reads as 1h 2m, and the heartbeat text
        // equals the new time.
        now = now.addSecs(3725);
        status.recordHeartbeat();
        status.incrementMessagesSentToday();
        QCOMPARE(model.relayId(), QStringLiteral("relay-1"));
        QCOMPARE(model.tenantName(), QStringLiteral("Acme"));
        // No backend URL was given in the state, so it still reads as a dash.
        QCOMPARE(model.backendUrl(), QStringLiteral("—"));
        QCOMPARE(model.manualAccounts(), QStringList{QStringLiteral("+15551234567")});
        QCOMPARE(model.lastHeartbeatText(), now.toString(QStringLiteral("HH:mm:ss")));
        QCOMPARE(model.uptimeText(), QStringLiteral("1h 2m"));
        QCOMPARE(model.messagesSentToday(), QStringLiteral("1"));
        QCOMPARE(model.messagesReceivedToday(), QStringLiteral("0"));
    }

    // Start connects to the reference server; Stop brings the stage back to idle; busy flags rise
    // and fall around each, and a running action shuts the others.
    void startAndStop()
    {
        registerRelay();
        // A failed QVERIFY2 inside registerRelay only returns from that function, so this check
        // stops the test when the registration failed.
        QVERIFY(!QTest::currentTestFailed());
        AppState app;
        StatusTabModel model(&app);
        QVERIFY(model.canStart());
        model.start();
        // The starting flag is up as soon as start() returns, and while it is up Start, Stop and
        // Restart are all shut.
        QVERIFY(model.isStarting());
        QVERIFY(model.anyOperationInProgress());
        QVERIFY(!model.canStart() && !model.canStop() && !model.canRestart());
        QTRY_VERIFY_WITH_TIMEOUT(!model.isStarting(), 20000);
        QCOMPARE(model.controlError(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(model.stage(), QStringLiteral("connected"), 20000);
        // Besides the stage reading connected, the reference server must have seen the relay
        // authenticate.
        QVERIFY(m_server.waitForAuthenticatedRelay());
        QVERIFY(model.canStop());

        model.stop();
        // Stop raises its own busy flag; once it drops the stage is back to idle and Start opens
        // again.
        QVERIFY(model.isStopping());
        QTRY_VERIFY_WITH_TIMEOUT(!model.isStopping(), 20000);
        QCOMPARE(model.stage(), QStringLiteral("idle"));
        QVERIFY(model.canStart());
        test::await(app.shutdown());
    }

    // A refused Start shows its reason; the next Start clears it before trying again.
    void refusedStartShowsError()
    {
        // With no configuration on disk, Start is refused for lack of credentials.
        QDir(Configuration::configDir()).removeRecursively();
        AppState app;
        StatusTabModel model(&app);
        QStringList shown;
        // Records controlError at each errorsChanged, so the list below shows the refusal, the
        // clearing when the second Start begins, and the refusal again.
        connect(&model, &StatusTabModel::errorsChanged, this, [&] { shown.append(model.controlError()); });
        model.start();
        QTRY_VERIFY_WITH_TIMEOUT(!model.isStarting(), 20000);
        const QString refusal = description(RelayStartError::noCredentials);
        QVERIFY(!refusal.isEmpty());
        QCOMPARE(model.controlError(), refusal);
        // On failure the message shows the stage, which explains why Start stayed shut.
        QVERIFY2(model.canStart(), qPrintable(model.stage()));
        model.start();
        QTRY_VERIFY_WITH_TIMEOUT(!model.isStarting(), 20000);
        QCOMPARE(shown, (QStringList{refusal, QString(), refusal}));
        test::await(app.shutdown());
    }

    // The screen: awaiting set-up shows only the set-up line and the figures; Start and Stop,
    // clicked, move the stage against the reference server.
    void screenStartAndStop()
    {
        registerRelay();
        QVERIFY(!QTest::currentTestFailed());
        AppState app;
        test::TabScreen ui(app);
        // The stage is set before the tab loads, so its first layout is the awaiting-setup one.
        app.statusService().setConnectionState({.connectionStage = ConnectionStage::awaitingSetup});
        QVERIFY2(ui.load(QStringLiteral("StatusTab")), qPrintable(ui.errors()));
        // Checks whether the named item is shown, using the screen's own visibility rule.
        const auto shown = [&ui](const char* name) { return test::TabScreen::isShown(ui.find(QLatin1String(name))); };
        QVERIFY(!shown("quickActions"));
        QVERIFY(!shown("relayDetails"));
        QVERIFY(shown("setupLine"));
        QVERIFY(shown("statistics"));

        // Moving to ready brings the quick actions in and removes the set-up line.
        app.statusService().setConnectionState({.connectionStage = ConnectionStage::ready});
        QTRY_VERIFY(shown("quickActions"));
        QVERIFY(!shown("setupLine"));
        QCOMPARE(ui.text(QStringLiteral("statusMessage")), QStringLiteral("Ready to connect"));
        QCOMPARE(ui.text(QStringLiteral("lastHeartbeatValue")), QStringLiteral("—"));
        QQuickItem* start = ui.find(QStringLiteral("startButton"));
        QQuickItem* stop = ui.find(QStringLiteral("stopButton"));
        QVERIFY(start->isEnabled());
        QVERIFY(!stop->isEnabled());
        ui.click(start);
        QTRY_COMPARE_WITH_TIMEOUT(ui.text(QStringLiteral("statusMessage")), QStringLiteral("Connected to server"), 20000);
        QTRY_VERIFY(stop->isEnabled());
        QVERIFY(!start->isEnabled());
        QCOMPARE(ui.text(QStringLiteral("relayNameValue")), QStringLiteral("—")); // not loaded: no initialize()
        QVERIFY(!shown("controlError"));

        ui.click(stop);
        QTRY_COMPARE_WITH_TIMEOUT(ui.text(QStringLiteral("statusMessage")), QStringLiteral("Idle"), 20000);
        QTRY_VERIFY(start->isEnabled());
        test::await(app.shutdown());
    }

    // Keyboard: Tab reaches Start and Return presses it; the refusal shows as the red line.
    void screenKeyboardAndError()
    {
        // No configuration, so pressing Start is refused and the red line appears.
        QDir(Configuration::configDir()).removeRecursively();
        AppState app;
        test::TabScreen ui(app);
        QVERIFY2(ui.load(QStringLiteral("StatusTab")), qPrintable(ui.errors()));
        QQuickItem* start = ui.find(QStringLiteral("startButton"));
        QVERIFY(start->isEnabled());
        int reached = 0;
        // The tab-chain check must report an empty list and reach at least one item.
        QCOMPARE(test::unnamedInTabChain(ui.root(), &reached), QStringList());
        QVERIFY(reached >= 1);
        // Focus is given as if by Tab, then Return on the window presses the focused Start button.
        start->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window(), Qt::Key_Return);
        // The refusal arrives asynchronously; the error line must show within 20 s and contain the
        // no-credentials description.
        QTRY_VERIFY_WITH_TIMEOUT(test::TabScreen::isShown(ui.find(QStringLiteral("controlError"))), 20000);
        QVERIFY(ui.find(QStringLiteral("controlError"))->property("text").toString().contains(
            description(RelayStartError::noCredentials)));
        test::await(app.shutdown());
    }

    void renders()
    {
        // Renders each state listed by statusTabStates through the test support.
        test::renderStates(statusTabStates());
    }

private:
    // Clears the configuration and registers through a throwaway AppState that is destroyed before
    // the caller builds its own, leaving only the stored registration behind; a failure here
    // returns to the caller, which must check currentTestFailed.
    void registerRelay()
    {
        QDir(Configuration::configDir()).removeRecursively();
        AppState registrar;
        const RegistrationResult result = test::await(registrar.registerRelay(
            m_server.issueRegistrationToken(), QStringLiteral("Test Mac"), {}, true, m_server.wsUrl().toString()));
        QVERIFY2(result.success, qPrintable(result.error.value_or(QString())));
    }

    // The temporary home and the reference server are members, so every test function shares them
    // for the life of the test object.
    test::TemporaryHome m_home;
    RelayServerHarness m_server;
};

QTEST_MAIN(TestStatusTab)
#include "tst_statustab.moc"
