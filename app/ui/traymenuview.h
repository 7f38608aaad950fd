#pragma once

#include <QObject>

class QAction;
class QMenu;

namespace velto {

class StatusPresenter;
class UpdaterService;
class VeltoApp;

// The tray's drop-down menu: the status lines, then Open Dashboard, Check for Updates… and
// Quit Velto. The information lines are plain entries, so every platform's tray (native menus
// included) can show them.
class TrayMenuView : public QObject {
    Q_OBJECT
public:
    TrayMenuView(VeltoApp* app, StatusPresenter* status, UpdaterService* updater, QObject* parent = nullptr);
    ~TrayMenuView() override;

    QMenu* menu() const { return m_menu; }
    // The entries' texts top to bottom, separators as "-" (tests and the gallery read it).
    QStringList lines() const;

    QAction* openDashboardAction() const { return m_openDashboard; }
    QAction* checkForUpdatesAction() const { return m_checkForUpdates; }
    QAction* quitAction() const { return m_quit; }

private:
    void refresh();

    StatusPresenter* m_status;
    QMenu* m_menu;
    QAction* m_statusLine;
    QAction* m_relayName;
    QAction* m_counts;
    QAction* m_diagnostic;
    QAction* m_errors;
    QAction* m_openDashboard;
    QAction* m_checkForUpdates;
    QAction* m_quit;
};

} // namespace velto
