// The window's screens on a real application state, the reference server and a simulated
// Messages database: set-up from a registration link to the success view, a failed
// registration, and a link arriving on a Mac that is already a relay.
#include "core/appstate.h"
#include "awaittask.h"
#include "common/configuration.h"
#include "messagessimulator.h"
#include "relayserverharness.h"
#include "ui/setupwizardmodel.h"
#include "ui/uicontext.h"
#include "uitestsupport.h"
#include "ui/veltoapp.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace velto;

// All cases share one RelayServerHarness started in initTestCase, while each case builds its own
// UiFixture, which removes the configuration directory first so no stored set-up carries over
// between cases.
class TestWizardFlow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the cases: creates the simulated Messages database in the shared test home
    // and closes it so the application state can open it, points VELTO_OSASCRIPT at the test
    // binary directory's osascript, then starts the server.
    void initTestCase()
    {
        sim::MessagesSimulator simulator(test::uiTestHome().path());
        QVERIFY(simulator.init().ok());
        simulator.close();
        // The simulator answers the Automation probe.
        qputenv("VELTO_OSASCRIPT", QFile::encodeName(test::binDir() + QStringLiteral("/osascript")));
        // The server must be up before any case, since every case issues its tokens from it and
        // sends the wizard to its WebSocket URL.
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    }

    // Walks the whole set-up: a link arrives on the waiting screen, the permissions step passes,
    // account detection ends, and finishing registers with the harness and shows the success view.
    void registersFromLinkToSuccess()
    {
        test::UiFixture ui;
        QVERIFY2(ui.load(QStringLiteral("SetupWizard")), qPrintable(ui.errors()));
        QVERIFY(test::UiFixture::isShown(ui.find(QStringLiteral("waitingScreen"))));
        auto* wizard = qobject_cast<SetupWizardModel*>(ui.root()->property("model").value<QObject*>());
        QVERIFY(wizard);
        // Without this override the wizard would register against its configured server instead of
        // the harness.
        wizard->setServerUrlOverride(m_server.wsUrl().toString());

        // A link arriving while the waiting screen shows is taken at once.
        const QString token = m_server.issueRegistrationToken();
        QVERIFY(!token.isEmpty());
        // The token goes through the application state as a link would; the wizard takes it, so
        // the pending token is cleared and the permissions step appears.
        ui.appState().handleRegistrationToken(token);
        QTRY_VERIFY(test::UiFixture::isShown(ui.find(QStringLiteral("permissionsStep"))));
        QVERIFY(!ui.appState().pendingRegistrationToken());
        QCOMPARE(wizard->tokenStatus(), QStringLiteral("valid"));

        QQuickItem* next = ui.find(QStringLiteral("wizardNext"));
        // The 20 second limits leave room for the permission probes and account detection, which
        // run through the simulated osascript and database.
        QTRY_VERIFY_WITH_TIMEOUT(next->isEnabled(), 20000);
        ui.click(next);
        QTRY_VERIFY(test::UiFixture::isShown(ui.find(QStringLiteral("completionStep"))));
        QTRY_VERIFY_WITH_TIMEOUT(!wizard->detectingAccounts(), 20000);
        // The summary shows only the token's first 15 characters followed by "...".
        QCOMPARE(ui.text(QStringLiteral("summaryToken")), token.left(15) + QStringLiteral("..."));

        // The spy is attached before the click so a completion signal sent during the click is not
        // missed.
        QSignalSpy completed(&ui.context(), &UiContext::wizardCompleted);
        ui.click(ui.find(QStringLiteral("finishAndLaunch")));
        QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 1, 20000);
        QVERIFY(test::UiFixture::isShown(ui.find(QStringLiteral("wizardSuccess"))));
        QVERIFY(!test::UiFixture::isShown(ui.find(QStringLiteral("errorBox"))));
        // A successful registration writes both the relay credentials and the wizard state under
        // the temporary home's configuration directory.
        QVERIFY(QFile::exists(Configuration::relayAuthFile()));
        QVERIFY(QFile::exists(Configuration::wizardStateFile()));
    }

    // Registers with an expired token and checks that the completion step shows the server's
    // error, the matching hint, stores nothing and lets the user retry.
    void failedRegistrationShowsErrorAndHint()
    {
        test::UiFixture ui;
        // A token the server issued with a one-second life, used after it ran out.
        const QString token = m_server.issueRegistrationToken(std::chrono::seconds(1));
        QVERIFY(!token.isEmpty());
        // 1.5 s is half a second past the token's one-second life, so the server sees it as
        // expired when registration runs.
        QTest::qWait(1500);
        // Here the token reaches the application state before the wizard loads, so the wizard
        // starts with it already pending instead of receiving it on the waiting screen.
        ui.appState().handleRegistrationToken(token);
        QVERIFY2(ui.load(QStringLiteral("SetupWizard")), qPrintable(ui.errors()));
        auto* wizard = qobject_cast<SetupWizardModel*>(ui.root()->property("model").value<QObject*>());
        wizard->setServerUrlOverride(m_server.wsUrl().toString());
        QTRY_VERIFY_WITH_TIMEOUT(wizard->canGoNext(), 20000);
        // Advances through the model directly rather than by clicking, since only the completion
        // step's buttons matter to this case.
        wizard->next();
        QTRY_VERIFY(test::UiFixture::isShown(ui.find(QStringLiteral("finishAndLaunch"))));

        QSignalSpy finished(wizard, &SetupWizardModel::registrationFinished);
        ui.click(ui.find(QStringLiteral("finishAndLaunch")));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        // The signal's first argument reports success; false means the registration was refused.
        QCOMPARE(finished.first().first().toBool(), false);

        QVERIFY(test::UiFixture::isShown(ui.find(QStringLiteral("errorBox"))));
        const QString message = ui.text(QStringLiteral("errorMessage"));
        QVERIFY(!message.isEmpty());
        // The on-screen message is the model's lastError text, not a separately worded copy.
        QCOMPARE(message, wizard->lastError());
        // The server's word for an expired token leads to the matching advice.
        QVERIFY2(message.contains(QLatin1String("expired")), qPrintable(message));
        QCOMPARE(ui.text(QStringLiteral("errorHint")),
                 QStringLiteral("Your connection link has expired. Try again from the dashboard."));
        QVERIFY(test::UiFixture::isShown(ui.find(QStringLiteral("errorHint"))));
        // Nothing was stored and the user may try again.
        QVERIFY(!QFile::exists(Configuration::relayAuthFile()));
        QVERIFY(ui.find(QStringLiteral("finishAndLaunch"))->isEnabled());
        QVERIFY(ui.find(QStringLiteral("completionBack"))->isEnabled());
    }

    // With a relay already registered, a register link opens the switch-relay alert, a connect
    // link does not, and cancelling it drops the pending token and leaves the main layout in
    // place.
    void linkWhileSetUpOpensSwitchAlert()
    {
        test::UiFixture ui;
        const QString token = m_server.issueRegistrationToken();
        // Registers through the application state directly, waiting on the result with
        // test::await, so the main layout loads already set up.
        const RegistrationResult registered = test::await(ui.appState().registerRelay(
            token, QStringLiteral("Kitchen Mac"), {}, true, m_server.wsUrl().toString()));
        QVERIFY2(registered.success, qPrintable(registered.error.value_or(QString())));
        QVERIFY2(ui.load(QStringLiteral("ContentView")), qPrintable(ui.errors()));
        QTRY_VERIFY_WITH_TIMEOUT(test::UiFixture::isShown(ui.find(QStringLiteral("mainLayout"))), 20000);

        VeltoApp app(&ui.appState());
        QVERIFY(!app.handleIncomingURL(QStringLiteral("velto://connect?token=velt_other12345_abcdefgh")));
        QVERIFY(!ui.appState().showRelaySwitchConfirm());
        QVERIFY(app.handleIncomingURL(QStringLiteral("velto://register?token=velt_other12345_abcdefgh")));
        QTRY_VERIFY(test::UiFixture::isShown(ui.find(QStringLiteral("relaySwitchMessage"))));

        QTest::qWait(400); // the alert's opening transition
        QTRY_VERIFY(test::UiFixture::isShown(ui.find(QStringLiteral("relaySwitchCancel"))));
        ui.click(ui.find(QStringLiteral("relaySwitchCancel")));
        QTRY_VERIFY(!ui.appState().showRelaySwitchConfirm());
        // The alert is looked up as a QObject child of the root rather than through find(), which
        // walks only QQuickItem children.
        const QObject* alert = ui.root()->findChild<QObject*>(QStringLiteral("relaySwitchAlert"));
        QVERIFY(alert);
        // After cancel the alert's own visible property turns false once its closing finishes,
        // hence the polling wait.
        QTRY_VERIFY(!alert->property("visible").toBool());
        QVERIFY(!ui.appState().pendingRegistrationToken());
        QVERIFY(test::UiFixture::isShown(ui.find(QStringLiteral("mainLayout"))));
    }

private:
    // Lives as long as the test object, so the server started in initTestCase serves every case.
    RelayServerHarness m_server;
};

QTEST_MAIN(TestWizardFlow)
#include "tst_wizardflow.moc"
