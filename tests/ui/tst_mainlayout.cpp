// The dashboard frame: header pill, tab bar and footer, offscreen on a real application state.
#include "core/appstate.h"
#include "core/relaystatusservice.h"
#include "uitestsupport.h"

#include <QTest>

using namespace velto;

class TestMainLayout : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void showsStageAndSwitchesTabs()
    {
        test::UiFixture ui;
        QVERIFY2(ui.load(QStringLiteral("MainLayout")), qPrintable(ui.errors()));

        // The pill follows the status service.
        ui.appState().statusService().setConnectionState({.connectionStage = ConnectionStage::connecting});
        QTRY_COMPARE(ui.text(QStringLiteral("connectionPillLabel")), QStringLiteral("Connecting..."));
        ui.appState().statusService().setConnectionState(
            {.connectionStage = ConnectionStage::connected, .connected = true});
        QTRY_COMPARE(ui.text(QStringLiteral("connectionPillLabel")), QStringLiteral("Connected"));
        QVERIFY(ui.text(QStringLiteral("versionFooter")).startsWith(QLatin1Char('v')));

        // Status is shown first; Logs and Settings are built when their tab is clicked.
        QVERIFY(ui.find(QStringLiteral("statusTab")));
        QVERIFY(!ui.find(QStringLiteral("logsTab")));
        ui.click(ui.find(QStringLiteral("tab_logs")));
        QTRY_VERIFY(ui.find(QStringLiteral("logsTab")));
        QVERIFY(test::UiFixture::isShown(ui.find(QStringLiteral("logsTab"))));
        QVERIFY(!test::UiFixture::isShown(ui.find(QStringLiteral("statusTab"))));
        ui.click(ui.find(QStringLiteral("tab_settings")));
        QTRY_VERIFY(test::UiFixture::isShown(ui.find(QStringLiteral("settingsTab"))));
    }
};

QTEST_MAIN(TestMainLayout)
#include "tst_mainlayout.moc"
