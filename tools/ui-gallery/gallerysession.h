#pragma once

#include "uitestsupport.h"

#include <QImage>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QMenu;

namespace velto {
class RelayServerHarness;
class SetupWizardModel;
}

namespace velto::gallery {

// What one gallery state works with: a screen on a real application state in a temporary
// home, and the development peers when the state needs them.
class GallerySession {
public:
    GallerySession();
    ~GallerySession();

    test::UiFixture& ui() { return m_ui; }
    AppState& appState() { return m_ui.appState(); }

    // A Messages database with conversations in the home (Full Disk Access granted).
    bool createMessagesDatabase();
    // The simulator's osascript stand-in answers the Automation probe (refusing when asked).
    void useAutomationStandIn(bool refuse);
    // The reference server, started on first use.
    RelayServerHarness& server();
    // Registers this home as a relay with the reference server.
    bool registerWithServer();

    // The wizard model of a loaded SetupWizard.
    SetupWizardModel* wizard();

    // Spins the event loop until `ready` holds; false after `timeout`.
    static bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // A menu to render instead of the window (the tray menu).
    void setMenu(QMenu* menu) { m_menu = menu; }
    QImage render();

    QString error;

private:
    test::UiFixture m_ui;
    std::unique_ptr<RelayServerHarness> m_server;
    QMenu* m_menu = nullptr;
};

} // namespace velto::gallery
