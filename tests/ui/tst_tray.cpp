// The tray: the icon's image and its connecting animation, and the menu's lines.
#include "core/appstate.h"
#include "core/logbufferservice.h"
#include "core/relaystatusservice.h"
#include "ui/statuspresenter.h"
#include "ui/traymenuview.h"
#include "ui/uicontext.h"
#include "uitestsupport.h"
#include "ui/veltoapp.h"

#include <QTest>

using namespace velto;
using namespace std::chrono_literals;

// Qt Test runs each private slot as a separate test case, and each case builds its own UiFixture,
// so every case starts on an application state with no set-up stored.
class TestTray : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Drives the connection stage through the status service and checks that VeltoApp's icon name
    // and frame counter follow it; the 15 ms interval given at construction makes the frames turn
    // over fast enough for several QTRY_ waits to see each one.
    void animatesOnlyWhileConnecting()
    {
        test::UiFixture ui;
        RelayStatusService& status = ui.appState().statusService();
        VeltoApp app(&ui.appState(), 15ms);
        QVERIFY(!app.isAnimating());
        QCOMPARE(app.trayIconName(), QStringLiteral("TrayIconIdle"));

        // Entering the connecting stage starts the animation at once on its first frame, without
        // waiting for a timer tick.
        status.setConnectionState({.connectionStage = ConnectionStage::connecting});
        QVERIFY(app.isAnimating());
        QCOMPARE(app.trayIconName(), QStringLiteral("TrayIconConnecting1"));
        // QTRY_COMPARE polls until the name changes, so the sequence 1, 2, 3, 1, 2 shows the
        // frames wrap back to the first after the third.
        QTRY_COMPARE(app.trayIconName(), QStringLiteral("TrayIconConnecting2"));
        QTRY_COMPARE(app.trayIconName(), QStringLiteral("TrayIconConnecting3"));
        QTRY_COMPARE(app.trayIconName(), QStringLiteral("TrayIconConnecting1"));
        QTRY_COMPARE(app.trayIconName(), QStringLiteral("TrayIconConnecting2"));

        status.setConnectionState({.connectionStage = ConnectionStage::connected, .connected = true});
        QVERIFY(!app.isAnimating());
        QCOMPARE(app.trayIconName(), QStringLiteral("TrayIconConnected"));
        const int frameLeft = app.trayAnimationFrame();
        // 60 ms covers four 15 ms intervals, so an unchanged frame number shows the timer stopped
        // rather than merely being slow.
        QTest::qWait(60);
        QCOMPARE(app.trayAnimationFrame(), frameLeft); // no timer runs outside connecting

        // Back to connecting: the animation starts again at its first frame.
        status.setConnectionState({.connectionStage = ConnectionStage::connecting});
        // The frame counter is zero-based while the icon names count from 1, so frame 0 pairs with
        // "TrayIconConnecting1".
        QCOMPARE(app.trayAnimationFrame(), 0);
        QCOMPARE(app.trayIconName(), QStringLiteral("TrayIconConnecting1"));
        // The error stage stops the animation and falls back to the same idle icon shown before
        // any connection.
        status.setConnectionState({.connectionStage = ConnectionStage::error});
        QVERIFY(!app.isAnimating());
        QCOMPARE(app.trayIconName(), QStringLiteral("TrayIconIdle"));
    }

    void menuLinesFollowTheState()
    {
        test::UiFixture ui;
        VeltoApp app(&ui.appState());
        // The menu reads the app and the context's status presenter; lines() is taken again after
        // each state change and reflects the state at that moment.
        TrayMenuView menu(&app, ui.context().status(), nullptr);
        const QString yellow = QString::fromUtf8("\U0001F7E1");
        const QString green = QString::fromUtf8("\U0001F7E2");

        RelayStatusService& status = ui.appState().statusService();
        status.setConnectionState({.connectionStage = ConnectionStage::connecting});
        // The "-" entries are separators between the menu's groups; the counters read zero because
        // nothing has been sent or received in this fixture.
        QCOMPARE(menu.lines(), (QStringList{yellow + QStringLiteral(" Connecting..."), QStringLiteral("-"),
                                            QStringLiteral("Sent: 0  Received: 0"), QStringLiteral("-"),
                                            QStringLiteral("Open Dashboard"), QStringLiteral("-"),
                                            QStringLiteral("Check for Updates…"), QStringLiteral("-"),
                                            QStringLiteral("Quit Velto")}));

        status.setConnectionState({.connectionStage = ConnectionStage::connected, .connected = true});
        status.recordHeartbeat();
        status.incrementMessagesSentToday();
        status.incrementMessagesReceivedToday();
        status.incrementMessagesReceivedToday();
        status.appendDiagnostic(LogLevel::warn, QString(61, QLatin1Char('d')));
        ui.appState().logBuffer().append(LogLevel::error, QStringLiteral("one"));
        ui.appState().logBuffer().append(LogLevel::fatal, QStringLiteral("two"));
        // Only error and fatal entries count: this warn entry, like the warn diagnostic above,
        // leaves the total at the "2 error(s)" checked below.
        ui.appState().logBuffer().append(LogLevel::warn, QStringLiteral("not counted"));
        const QStringList lines = menu.lines();
        QCOMPARE(lines.at(0), green + QStringLiteral(" Connected"));
        QVERIFY(lines.contains(QStringLiteral("Sent: 1  Received: 2")));
        QVERIFY(lines.contains(QString(60, QLatin1Char('d')) + QStringLiteral("...")));
        QVERIFY(lines.contains(QStringLiteral("2 error(s)")));
        // The quit action uses the platform's standard Quit key sequence rather than a fixed key.
        QCOMPARE(menu.quitAction()->shortcut(), QKeySequence(QKeySequence::Quit));
    }
};

QTEST_MAIN(TestTray)
#include "tst_tray.moc"
