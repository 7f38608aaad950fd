#pragma once

#include "common/statusvocabulary.h"

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QString>

#include <chrono>
#include <optional>

class QTimer;
class QWindow;

namespace velto {

class AppState;

// The application's frame around the window: the tray icon's image and its connecting
// animation, registration links opened from outside, bringing the window to the front, and
// quitting after the application state has shut down. Main thread only.
class VeltoApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString trayIconName READ trayIconName NOTIFY trayIconChanged)

public:
    static constexpr std::chrono::milliseconds defaultAnimationInterval{500};

    explicit VeltoApp(AppState* appState, std::chrono::milliseconds animationInterval = defaultAnimationInterval,
                      QObject* parent = nullptr);
    ~VeltoApp() override;

    AppState* appState() const { return m_appState; }

    int trayAnimationFrame() const { return m_trayAnimationFrame; }
    // The image the tray shows now (see ShellRules::trayIconName).
    QString trayIconName() const;
    // Whether the connecting animation's timer exists.
    bool isAnimating() const;
    // Restarts the animation at its first frame for connecting, stops it for any other stage.
    void updateTrayAnimation(ConnectionStage stage);

    // A URL the system opened: a registration link hands its token to the application state and
    // brings the window forward; anything else is ignored without a word. True when taken.
    bool handleIncomingURL(const QString& url);

    // The main window, once QML has created it.
    void setWindow(QWindow* window);
    QWindow* window() const { return m_window; }
    // Shows the window (it may have been closed into the tray), raises and activates it.
    Q_INVOKABLE void openDashboard();
    // Waits for the application state to shut down, then ends the event loop. Once only.
    Q_INVOKABLE void quit();
    bool isQuitting() const { return m_quitting; }

Q_SIGNALS:
    void trayIconChanged();
    void quitFinished();

private:
    void onStatusChanged();

    AppState* m_appState;
    const std::chrono::milliseconds m_animationInterval;
    int m_trayAnimationFrame = 0;
    QTimer* m_animationTimer = nullptr;
    ConnectionStage m_lastStage;
    QPointer<QWindow> m_window;
    bool m_quitting = false;
};

} // namespace velto
