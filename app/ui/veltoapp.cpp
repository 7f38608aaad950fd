/*
 * Follows the relay's connection stage to pick the tray icon, and while connecting it cycles three
 * animation frames on a timer. It also routes requests from outside to the window and to the
 * application state. The constructor subscribes to the status service's stateChanged.
 * onStatusChanged ignores notifications whose stage equals the last one seen, so only a real
 * change of stage restarts or stops the animation. handleIncomingURL passes work to AppState, and
 * quit starts a coroutine at most once that ends the event loop after the state has shut down.
 */
#include "veltoapp.h"

#include "core/appstate.h"
#include "core/relaystatusservice.h"
#include "shellrules.h"
#include "platform/task.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWindow>

namespace velto {

// m_lastStage is seeded from the current stage and no timer is started here, so the animation
// first appears on the next change of stage.
VeltoApp::VeltoApp(AppState* appState, std::chrono::milliseconds animationInterval, QObject* parent)
    : QObject(parent)
    , m_appState(appState)
    , m_animationInterval(animationInterval)
    , m_lastStage(appState->statusService().state().connectionStage)
{
    connect(&appState->statusService(), &RelayStatusService::stateChanged, this, &VeltoApp::onStatusChanged);
}

VeltoApp::~VeltoApp() = default;

QString VeltoApp::trayIconName() const
{
    return ShellRules::trayIconName(m_appState->statusService().state().connectionStage, m_trayAnimationFrame);
}

bool VeltoApp::isAnimating() const
{
    return m_animationTimer != nullptr;
}

void VeltoApp::onStatusChanged()
{
    const ConnectionStage stage = m_appState->statusService().state().connectionStage;
    if (stage == m_lastStage)
        return;
    m_lastStage = stage;
    updateTrayAnimation(stage);
    Q_EMIT trayIconChanged();
}

void VeltoApp::updateTrayAnimation(ConnectionStage stage)
{
    // Dropping any existing timer first keeps at most one timer alive, and clearing the pointer
    // makes isAnimating false for every stage but connecting.
    if (m_animationTimer) {
        m_animationTimer->stop();
        m_animationTimer->deleteLater();
        m_animationTimer = nullptr;
    }
    if (stage != ConnectionStage::connecting)
        return;
    m_trayAnimationFrame = 0;
    m_animationTimer = new QTimer(this);
    m_animationTimer->setInterval(m_animationInterval);
    connect(m_animationTimer, &QTimer::timeout, this, [this] {
        // The frame cycles 0, 1, 2, 0: from 0, three timeouts bring it back to 0.
        m_trayAnimationFrame = (m_trayAnimationFrame + 1) % 3;
        Q_EMIT trayIconChanged();
    });
    m_animationTimer->start();
    // Emitted at once so the tray shows frame 0 without waiting one interval.
    Q_EMIT trayIconChanged();
}

bool VeltoApp::handleIncomingURL(const QString& url)
{
    const std::optional<QString> token = ShellRules::linkToken(url);
    if (!token)
        return false;
    m_appState->handleRegistrationToken(*token);
    openDashboard();
    return true;
}

void VeltoApp::setWindow(QWindow* window)
{
    m_window = window;
}

void VeltoApp::openDashboard()
{
    if (!m_window)
        return;
    m_window->show();
    if (m_window->windowStates().testFlag(Qt::WindowMinimized))
        m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    m_window->raise();
    m_window->requestActivate();
}

void VeltoApp::quit()
{
    // Later calls, for example from the tray menu and a closed window together, return here, so
    // shutdown is started only once.
    if (m_quitting)
        return;
    m_quitting = true;
    // The coroutine's parameters are copied into its frame. quitFinished is emitted only if this
    // VeltoApp still exists after shutdown, while QCoreApplication::quit runs either way.
    auto run = [](QPointer<VeltoApp> self, AppState* state) -> QCoro::Task<> {
        co_await state->shutdown();
        if (self)
            Q_EMIT self->quitFinished();
        QCoreApplication::quit();
    };
    startTask(run(this, m_appState), "quit");
}

} // namespace velto
