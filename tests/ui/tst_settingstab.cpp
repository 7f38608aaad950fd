// The Settings tab on a real application state in a temporary home: permission rows from real
// probes, the launch-at-login switch against the real autostart entry (a refusal puts it back
// once), Batch Sync writing preferences.json, and the reset confirmation and reset.
#include "core/appstate.h"
#include "core/autolaunchservice.h"
#include "awaittask.h"
#include "common/configuration.h"
#include "core/logbufferservice.h"
#include "messagessimulator.h"
#include "common/preferencesmanager.h"
#include "core/relaymanager.h"
#include "relayserverharness.h"
#include "core/relaystatusservice.h"
#include "ui/settingstabmodel.h"
#include "ui/settingstabstates.h"
#include "tabstateshots.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

using namespace velto;

namespace {

// Walks the model's current permission rows and returns the first map whose "target" string equals
// the given one; with no match it returns an empty map, so a later read of "word" or "detail"
// yields an empty string and the comparison fails instead of crashing.
QVariantMap rowFor(const SettingsTabModel& model, const QString& target)
{
    for (const QVariant& row : model.permissionRows()) {
        if (row.toMap().value(QStringLiteral("target")).toString() == target)
            return row.toMap();
    }
    return {};
}

// Where the login item's entry goes (the home is VELTO_HOME's temporary folder).
QString autostartDir()
{
    // Taking path() of the entry's location gives the folder that holds the entry, so tests can
    // remove that whole folder or put a plain file in its place.
    return QFileInfo(LoginItem().entryPath()).path();
}

} // namespace

// Registers PermissionState as a metatype so it can be used as a QTest data column and read back
// with QFETCH.
Q_DECLARE_METATYPE(PermissionState)

class TestSettingsTab : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before every test function: the temporary home must be valid, the simulated
    // Messages database is created under it, and the environment variables are set before any
    // AppState is built, so every instance in the later tests sees them.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        sim::MessagesSimulator simulator(m_home.path());
        QVERIFY(simulator.init().ok());
        qputenv("DISABLE_AUTO_START", "true");
        // The osascript path points into the test binary folder, and the contacts folder sits
        // under the temporary home so permissionRows can make it unreadable.
        qputenv("VELTO_OSASCRIPT", QFile::encodeName(test::binDir() + QStringLiteral("/osascript")));
        qputenv("VELTO_CONTACTS_DIR", QFile::encodeName(m_home.path() + QStringLiteral("/contacts")));
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    }

    // Runs before each test function, so no test inherits the unreadable contacts folder or an
    // autostart entry left by an earlier one.
    void init()
    {
        QDir(m_home.path() + QStringLiteral("/contacts")).removeRecursively();
        QDir(autostartDir()).removeRecursively();
        // A second removal is needed because launchAtLoginRefusedRevertsOnce leaves a plain file
        // at the folder's path, which removeRecursively does not delete.
        QFile::remove(autostartDir());
    }

    // One row per permission state with the word and colour it must map to; permissionLook is
    // static, so these rows need no AppState.
    void permissionLook_data()
    {
        QTest::addColumn<PermissionState>("state");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("color");
        QTest::newRow("granted") << PermissionState::granted << QStringLiteral("Granted") << QStringLiteral("green");
        QTest::newRow("denied") << PermissionState::denied << QStringLiteral("Denied") << QStringLiteral("red");
        QTest::newRow("error") << PermissionState::error << QStringLiteral("Error") << QStringLiteral("red");
        QTest::newRow("unknown") << PermissionState::unknown << QStringLiteral("Unknown") << QStringLiteral("secondary");
    }

    void permissionLook()
    {
        QFETCH(PermissionState, state);
        QFETCH(QString, word);
        QFETCH(QString, color);
        const auto look = SettingsTabModel::permissionLook(state);
        QCOMPARE(look.word, word);
        QCOMPARE(look.color, color);
    }

    // Before the tab has loaded, every row is unknown; a re-check with the address book closed
    // shows Contacts denied, with its detail and the way to the settings.
    void permissionRows()
    {
        QVERIFY(QDir().mkpath(m_home.path() + QStringLiteral("/contacts")));
        // Mode 0 takes away every permission bit on the contacts folder, which is what makes the
        // Contacts probe report Denied later on; ::chmod returns 0 on success.
        QVERIFY(::chmod(QFile::encodeName(m_home.path() + QStringLiteral("/contacts")).constData(), 0) == 0);
        AppState app;
        // The model is built without load(), so the rows read next exist before any probe has run.
        SettingsTabModel model(&app);
        const QVariantList initial = model.permissionRows();
        QCOMPARE(initial.size(), 3);
        QStringList titles;
        for (const QVariant& row : initial) {
            titles.append(row.toMap().value(QStringLiteral("title")).toString());
            QCOMPARE(row.toMap().value(QStringLiteral("word")).toString(), QStringLiteral("Unknown"));
            QVERIFY(!row.toMap().value(QStringLiteral("canOpenSettings")).toBool());
        }
        QCOMPARE(titles, (QStringList{QStringLiteral("Full Disk Access"), QStringLiteral("Messages Automation"),
                                      QStringLiteral("Contacts Access")}));

        // The checking flag is already up when rerunPermissions returns, then drops once the
        // asynchronous probes finish; the wait allows up to 30 s for that.
        model.rerunPermissions();
        QVERIFY(model.isCheckingPerms());
        QTRY_VERIFY_WITH_TIMEOUT(!model.isCheckingPerms(), 30000);
        const QVariantMap contacts = rowFor(model, QStringLiteral("contacts"));
        QCOMPARE(contacts.value(QStringLiteral("word")).toString(), QStringLiteral("Denied"));
        QCOMPARE(contacts.value(QStringLiteral("color")).toString(), QStringLiteral("red"));
        QVERIFY(contacts.value(QStringLiteral("canOpenSettings")).toBool());
        QVERIFY(!contacts.value(QStringLiteral("detail")).toString().isEmpty());
        // A granted row has an empty detail and no way to the settings, unlike the denied Contacts
        // row above.
        const QVariantMap fullDisk = rowFor(model, QStringLiteral("fullDisk"));
        QCOMPARE(fullDisk.value(QStringLiteral("word")).toString(), QStringLiteral("Granted"));
        QCOMPARE(fullDisk.value(QStringLiteral("detail")).toString(), QString());
        QVERIFY(!fullDisk.value(QStringLiteral("canOpenSettings")).toBool());
        // The re-check is the tab's own; the status service keeps what it had.
        QVERIFY(!app.statusService().state().permissions
                || app.statusService().state().permissions->contacts.state != PermissionState::denied);
    }

    // Showing the tab while the system has the login item turns the switch on without asking the
    // system to change anything.
    void loadReadsTheSystemValue()
    {
        AppState app;
        QVERIFY(app.autoLaunch());
        // The entry is written before the model exists, and its modification time is recorded so
        // the later comparison can show load() read the value without rewriting the entry.
        QVERIFY(app.autoLaunch()->setLaunchAtLogin(true).ok());
        const QDateTime written = QFileInfo(app.autoLaunch()->loginItem().entryPath()).lastModified();
        SettingsTabModel model(&app);
        QSignalSpy loaded(&model, &SettingsTabModel::loaded);
        model.load();
        // wait() returns true only if loaded is emitted within 30 s.
        QVERIFY(loaded.wait(30000));
        QVERIFY(model.launchAtLogin());
        QCOMPARE(QFileInfo(app.autoLaunch()->loginItem().entryPath()).lastModified(), written);
        // load() also runs the permission probes, so the Full Disk row has moved off Unknown by
        // the time loaded fires.
        QVERIFY(rowFor(model, QStringLiteral("fullDisk")).value(QStringLiteral("word")).toString()
                != QStringLiteral("Unknown"));
    }

    // The user's toggle takes effect synchronously: right after the call the toggling flag is
    // down, the entry file exists and the preference is saved; switching off removes the file
    // again.
    void launchAtLoginAccepted()
    {
        AppState app;
        SettingsTabModel model(&app);
        model.setLaunchAtLoginByUser(true);
        QVERIFY(model.launchAtLogin());
        QVERIFY(!model.isTogglingLaunch());
        QVERIFY(QFile::exists(app.autoLaunch()->loginItem().entryPath()));
        QVERIFY(app.preferencesManager().launchAtLogin());
        model.setLaunchAtLoginByUser(false);
        QVERIFY(!model.launchAtLogin());
        QVERIFY(!QFile::exists(app.autoLaunch()->loginItem().entryPath()));
    }

    // A file where the autostart folder should be makes the system refuse: the switch goes back
    // once, and flipping it again is refused again without any back-and-forth in between.
    void launchAtLoginRefusedRevertsOnce()
    {
        // Creates the parent of the autostart folder, then an empty file at the folder's own path,
        // so the entry cannot be written there.
        QVERIFY(QDir().mkpath(QFileInfo(autostartDir()).path()));
        QFile blocker(autostartDir());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        AppState app;
        SettingsTabModel model(&app);
        // The spy counts every launchAtLoginChanged, which is how the test checks there is no
        // extra back-and-forth.
        QSignalSpy changes(&model, &SettingsTabModel::launchAtLoginChanged);
        model.setLaunchAtLoginByUser(true);
        QVERIFY(!model.launchAtLogin());
        QVERIFY(!model.isTogglingLaunch());
        QCOMPARE(changes.count(), 2); // on, then back off; nothing more
        // On refusal the preference is not saved as on.
        QVERIFY(!app.preferencesManager().launchAtLogin());
        model.setLaunchAtLoginByUser(true);
        // The second attempt adds exactly two more signals, one for on and one for back off,
        // bringing the count to 4.
        QCOMPARE(changes.count(), 4);
        QVERIFY(!model.launchAtLogin());
    }

    void batchSyncWritesPreferences()
    {
        // The configuration folder must exist before the preferences file can be written into it.
        QVERIFY(QDir().mkpath(Configuration::configDir()));
        AppState app;
        SettingsTabModel model(&app);
        QSignalSpy changed(&model, &SettingsTabModel::batchSyncEnabledChanged);
        model.setBatchSyncEnabled(true);
        QVERIFY(model.batchSyncEnabled());
        // One change emits exactly one batchSyncEnabledChanged.
        QCOMPARE(changed.count(), 1);
        // The file is read right after each set with no waiting, so the write has already happened
        // when setBatchSyncEnabled returns.
        QFile file(app.preferencesManager().fileURL());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("batchSyncEnabled")), QJsonValue(true));
        file.close();
        model.setBatchSyncEnabled(false);
        // Reopening after close reads the file afresh, so the second check sees the value written
        // by the false set.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("batchSyncEnabled")), QJsonValue(false));
    }

    // Reset is shut while awaiting set-up; confirmed, it stops the running relay, removes the
    // configuration and sends the window back to the wizard.
    void reset()
    {
        // A clean configuration folder makes the registration below the only one on disk.
        QDir(Configuration::configDir()).removeRecursively();
        {
            // The registering AppState lives only in this block and is gone before the next one is
            // built; the stored configuration is what links the two, and wizardComplete confirms
            // it was picked up by initialize().
            AppState registrar;
            const RegistrationResult result = test::await(registrar.registerRelay(
                m_server.issueRegistrationToken(), QStringLiteral("Test Mac"), {}, true, m_server.wsUrl().toString()));
            QVERIFY2(result.success, qPrintable(result.error.value_or(QString())));
        }
        AppState app;
        test::await(app.initialize());
        QVERIFY(app.wizardComplete());
        SettingsTabModel model(&app);

        app.statusService().setConnectionState({.connectionStage = ConnectionStage::awaitingSetup});
        // In the awaiting-setup stage reset is shut, and requestReset is ignored: the confirmation
        // never opens.
        QVERIFY(!model.canReset());
        model.requestReset();
        QVERIFY(!model.showResetConfirm());

        QVERIFY(test::await(app.relayManager()->start()).ok());
        // The relay must be connected, which can take up to 20 s, before canReset turns true.
        QTRY_VERIFY_WITH_TIMEOUT(app.statusService().state().connected, 20000);
        QVERIFY(model.canReset());
        // The relay name is the one given at registration.
        QCOMPARE(model.relayName(), QStringLiteral("Test Mac"));
        model.requestReset();
        QVERIFY(model.showResetConfirm());
        model.cancelReset();
        QVERIFY(!model.showResetConfirm());
        // Cancelling closes the confirmation and leaves the configuration in place.
        QVERIFY(app.wizardComplete());

        // The spy is attached before confirmReset so the resetFinished emission cannot be missed.
        QSignalSpy finished(&model, &SettingsTabModel::resetFinished);
        model.requestReset();
        model.confirmReset();
        QVERIFY(!model.showResetConfirm());
        QVERIFY(model.isResetting());
        QVERIFY(finished.wait(20000));
        // The first argument of resetFinished is the success flag, true here.
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QVERIFY(!model.isResetting());
        QVERIFY(!app.wizardComplete());
        QVERIFY(!app.statusService().state().connected);
        QVERIFY(!QFileInfo::exists(Configuration::configDir()));
        // Shutdown is awaited so the relay has stopped before the AppState is destroyed at the end
        // of the test.
        test::await(app.shutdown());
    }

    // The screen: Batch Sync clicked writes preferences.json; Reset, confirmed in its alert,
    // returns the application to set-up.
    void screenBatchSyncAndReset()
    {
        QDir(Configuration::configDir()).removeRecursively();
        AppState app;
        test::TabScreen ui(app);
        // Here the registration runs on the same AppState that the screen is bound to, followed by
        // initialize().
        const RegistrationResult registered = test::await(app.registerRelay(
            m_server.issueRegistrationToken(), QStringLiteral("Test Mac"), {}, true, m_server.wsUrl().toString()));
        QVERIFY2(registered.success, qPrintable(registered.error.value_or(QString())));
        test::await(app.initialize());
        QVERIFY(app.wizardComplete());
        QVERIFY2(ui.load(QStringLiteral("SettingsTab")), qPrintable(ui.errors()));
        // Waiting for the Full Disk word to read Granted shows the tab has loaded and its probes
        // have finished.
        QTRY_COMPARE(ui.text(QStringLiteral("permissionWord_fullDisk")), QStringLiteral("Granted"));

        QQuickItem* batch = ui.find(QStringLiteral("batchSyncSwitchControl"));
        QVERIFY(batch);
        QVERIFY(!batch->property("checked").toBool());
        ui.click(batch);
        // The click reaches the preferences manager asynchronously, so the test waits for it
        // before checking the switch and the file.
        QTRY_VERIFY(app.preferencesManager().batchSyncEnabled());
        QVERIFY(batch->property("checked").toBool());
        QFile file(app.preferencesManager().fileURL());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("batchSyncEnabled")), QJsonValue(true));

        QQuickItem* reset = ui.find(QStringLiteral("resetButton"));
        QVERIFY(reset->isEnabled());
        ui.click(reset);
        // The confirm button is searched for among the root's children and must become visible
        // with a non-zero width, meaning the alert has been laid out, before it is clicked.
        auto* confirm = ui.root()->findChild<QQuickItem*>(QStringLiteral("confirmResetButton"));
        QVERIFY(confirm);
        QTRY_VERIFY(confirm->isVisible() && confirm->width() > 0);
        QTest::qWait(300); // the alert's opening transition
        ui.click(confirm);
        // The reset finishes asynchronously; the wizard flag falls within 20 s and the
        // configuration folder is gone.
        QTRY_VERIFY_WITH_TIMEOUT(!app.wizardComplete(), 20000);
        QVERIFY(!QFileInfo::exists(Configuration::configDir()));
        test::await(app.shutdown());
    }

    void renders()
    {
        // Renders each state listed by settingsTabStates through the test support.
        test::renderStates(settingsTabStates());
    }

private:
    // The temporary home and the server are members, so they outlive every test function and are
    // shared by all of them.
    test::TemporaryHome m_home;
    RelayServerHarness m_server;
};

QTEST_MAIN(TestSettingsTab)
#include "tst_settingstab.moc"
