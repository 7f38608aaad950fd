#include "gallerysession.h"

#include "core/appstate.h"
#include "awaittask.h"
#include "messagessimulator.h"
#include "relayserverharness.h"
#include "ui/setupwizardmodel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QTest>

namespace velto::gallery {

GallerySession::GallerySession() = default;
GallerySession::~GallerySession() = default;

bool GallerySession::createMessagesDatabase()
{
    // Builds the database inside the fixture's temporary home, where the application under test
    // looks for it.
    sim::MessagesSimulator simulator(m_ui.homePath());
    if (auto made = simulator.init(); !made) {
        error = made.error().description();
        return false;
    }
    sim::FillOptions options = sim::FillOptions::preset(u"small").value();
    // Only database rows are needed, not the attachment files on disk.
    options.writeAttachmentFiles = false;
    if (auto filled = simulator.fill(options); !filled) {
        error = filled.error().description();
        return false;
    }
    simulator.close();
    return true;
}

void GallerySession::useAutomationStandIn(bool refuse)
{
    // Both environment changes affect the whole process, so the last call decides how any later
    // Automation probe is answered.
    qputenv("VELTO_OSASCRIPT", QFile::encodeName(test::binDir() + QStringLiteral("/osascript")));
    if (refuse)
        qputenv("VELTO_SIM_REFUSE_AUTOMATION", "1");
    else
        qunsetenv("VELTO_SIM_REFUSE_AUTOMATION");
}

RelayServerHarness& GallerySession::server()
{
    if (!m_server) {
        m_server = std::make_unique<RelayServerHarness>();
        // A failed start still returns the harness; callers then see an empty registration token
        // and report this error.
        if (!m_server->start())
            error = m_server->errorString();
    }
    return *m_server;
}

bool GallerySession::registerWithServer()
{
    const QString token = server().issueRegistrationToken();
    if (token.isEmpty()) {
        error = QStringLiteral("no registration token: ") + server().errorString();
        return false;
    }
    const RegistrationResult result = test::await(
        appState().registerRelay(token, QStringLiteral("Kitchen Mac"), {}, true, server().wsUrl().toString()));
    if (!result.success)
        error = result.error.value_or(QStringLiteral("registration failed"));
    return result.success;
}

SetupWizardModel* GallerySession::wizard()
{
    QQuickItem* root = m_ui.root();
    // Null when nothing is loaded or when the root's "model" property is not a SetupWizardModel.
    return root ? qobject_cast<SetupWizardModel*>(root->property("model").value<QObject*>()) : nullptr;
}

bool GallerySession::waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is checked before any wait, so an already true condition returns at once.
    // Otherwise it polls about every 20 ms, roughly 1000 times over the default 20 seconds.
    while (!ready()) {
        if (timer.elapsed() > timeout.count())
            return false;
        // qWait keeps processing events, so signals, timers and QML bindings progress while
        // waiting.
        QTest::qWait(20);
    }
    return true;
}

QImage GallerySession::render()
{
    if (m_menu) {
        // Sized first so the grab covers every item the menu now holds.
        m_menu->adjustSize();
        return m_menu->grab().toImage();
    }
    // Let bindings, animations' first frames and images settle.
    QTest::qWait(300);
    // Without a window the image is null, which the caller's content check then rejects.
    return m_ui.window() ? m_ui.window()->grabWindow() : QImage();
}

} // namespace velto::gallery
