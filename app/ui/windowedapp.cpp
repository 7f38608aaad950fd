#include "windowedapp.h"

#include "core/appstate.h"
#include "core/logbufferservice.h"
#include "core/singleinstance.h"
#include "platform/task.h"
#include "traymenuview.h"
#include "uicontext.h"
#include "uiengine.h"
#include "core/updaterservice.h"
#include "veltoapp.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSystemTrayIcon>
#include <QTextStream>
#include <QUrl>

namespace velto {

namespace {

// The message a second `velto` without arguments sends: show the window.
constexpr const char* activateMessage = "activate";

bool hasDisplay()
{
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
    return true;
#endif
}

QIcon trayIcon(const QString& name)
{
    QIcon icon(QStringLiteral(":/qt/qml/Velto/Ui/icons/%1.svg").arg(name));
    // Drawn in one colour: the system tints it for light and dark menu bars.
    icon.setIsMask(true);
    return icon;
}

// Without a GPU (no DRM render node: a virtual machine, a remote or virtual display) OpenGL is
// emulated on the processor, which costs this small window about twice the start-up time and
// memory of Qt Quick's own software renderer. A renderer chosen in the environment wins.
void preferSoftwareRendererWithoutGpu()
{
#if defined(Q_OS_LINUX)
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    if (!QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System).isEmpty())
        return;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
#endif
}

} // namespace

int runWindowedApplication(int& argc, char** argv)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    if (!hasDisplay()) {
        QTextStream(stderr) << "velto: no display to show the window on; run the relay without it with: velto --headless\n";
        return 1;
    }

    preferSoftwareRendererWithoutGpu();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velto"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velto"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/qt/qml/Velto/Ui/icons/velto.svg")));
    // The relay lives on in the tray when its window is closed.
    QApplication::setQuitOnLastWindowClosed(false);

    switch (SingleInstance::sendToRunning(QLatin1String(activateMessage))) {
    case SingleInstance::Delivery::delivered:
        QTextStream(stdout) << "Velto is already running; its window was brought to the front.\n";
        return 0;
    case SingleInstance::Delivery::refused:
        QTextStream(stderr) << "velto: another velto is running but did not answer; not starting a second relay.\n";
        return 1;
    case SingleInstance::Delivery::noInstance:
        break;
    }

    AppState state;
    UpdaterService& updater = UpdaterService::shared();
    VeltoApp veltoApp(&state);
    UiContext context(&state, &updater);

    SingleInstance instance;
    // Another velto started in between: two relays on one home would forward every message twice.
    if (const auto listening = instance.listen(); !listening) {
        QTextStream(stderr) << "velto: " << listening.error().description() << '\n';
        return 1;
    }
    instance.onMessage = [&](const QString& message) {
        if (const auto link = SingleInstance::linkFromMessage(message))
            veltoApp.handleIncomingURL(*link);
        else if (message == QLatin1String(activateMessage))
            veltoApp.openDashboard();
        else if (message == QLatin1String(SingleInstance::confirmSwitch))
            startTask(state.confirmRelaySwitch(), "relay switch");
        else if (message == QLatin1String(SingleInstance::cancelSwitch))
            state.cancelRelaySwitch();
    };

    QQmlApplicationEngine engine;
    configureUiEngine(engine);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Velto/Ui/MainWindow.qml")));
    if (engine.rootObjects().isEmpty()) {
        QTextStream(stderr) << "velto: the window could not be loaded\n";
        return 1;
    }
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    veltoApp.setWindow(window);
    // For the start-up benchmark: one line once the window has shown its first frame.
    if (qEnvironmentVariableIntValue("VELTO_REPORT_FIRST_FRAME") == 1) {
        QObject::connect(
            window, &QQuickWindow::frameSwapped, &veltoApp,
            [sinceStart] {
                QTextStream(stdout) << "velto: first frame " << sinceStart.elapsed() << " ms after start-up" << Qt::endl;
            },
            Qt::SingleShotConnection);
    }

    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<TrayMenuView> menu;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        menu = std::make_unique<TrayMenuView>(&veltoApp, context.status(), &updater);
        tray = std::make_unique<QSystemTrayIcon>(trayIcon(veltoApp.trayIconName()));
        tray->setToolTip(QStringLiteral("Velto"));
        tray->setContextMenu(menu->menu());
        QObject::connect(&veltoApp, &VeltoApp::trayIconChanged, tray.get(),
                         [&] { tray->setIcon(trayIcon(veltoApp.trayIconName())); });
        QObject::connect(tray.get(), &QSystemTrayIcon::activated, &veltoApp,
                         [&](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                                 veltoApp.openDashboard();
                         });
        tray->show();
    } else {
        const QString warning = QStringLiteral("No system tray on this desktop: Velto runs with its window only; "
                                               "closing the window quits.");
        // Said once, where the person who started it looks: the terminal and the in-app log.
        QTextStream(stderr) << "velto: " << warning << '\n';
        state.logBuffer().append(LogLevel::warn, warning);
        // Without a tray nothing would be left to reopen or quit a closed window from.
        QObject::connect(window, &QWindow::visibleChanged, &veltoApp, [&](bool visible) {
            if (!visible)
                veltoApp.quit();
        });
    }

    return application.exec();
}

} // namespace velto
