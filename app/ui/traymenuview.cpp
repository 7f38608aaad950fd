/*
 * Builds the tray's menu once and keeps its information lines in step with a StatusPresenter. Each
 * change signal runs refresh, which rewrites the texts and hides lines whose value is empty.
 * lines() reads the visible entries back for tests and the gallery.
 */
#include "traymenuview.h"

#include "statuspresenter.h"
#include "core/updaterservice.h"
#include "veltoapp.h"

#include <QAction>
#include <QMenu>

namespace velto {

namespace {
// Menus read "&" as a mnemonic marker; names and messages come from outside.
QString menuText(QString text)
{
    // Doubling each "&" makes it show literally: "A & B" becomes "A && B".
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}
} // namespace

TrayMenuView::TrayMenuView(VeltoApp* app, StatusPresenter* status, UpdaterService* updater, QObject* parent)
    : QObject(parent)
    , m_status(status)
    , m_menu(new QMenu)
{
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    // Information lines do nothing when chosen; they stay enabled so that they read as text
    // rather than as greyed-out commands.
    auto info = [this] { return m_menu->addAction(QString()); };
    m_statusLine = info();
    QFont bold = m_statusLine->font();
    bold.setBold(true);
    m_statusLine->setFont(bold);
    m_relayName = info();
    m_menu->addSeparator();
    m_counts = info();
    m_diagnostic = info();
    m_errors = info();
    m_menu->addSeparator();
    m_openDashboard = m_menu->addAction(QStringLiteral("Open Dashboard"));
    connect(m_openDashboard, &QAction::triggered, app, &VeltoApp::openDashboard);
    m_menu->addSeparator();
    m_checkForUpdates = m_menu->addAction(QStringLiteral("Check for Updates…"));
    // The updater is checked when the entry is chosen; without one the entry does nothing.
    connect(m_checkForUpdates, &QAction::triggered, this, [updater] {
        if (updater)
            updater->checkForUpdates();
    });
    m_menu->addSeparator();
    m_quit = m_menu->addAction(QStringLiteral("Quit Velto"));
    m_quit->setShortcut(QKeySequence::Quit);
    // With an application-wide context the quit shortcut works from any window, not only while the
    // menu is open.
    m_quit->setShortcutContext(Qt::ApplicationShortcut);
    m_quit->setShortcutVisibleInContextMenu(true);
    connect(m_quit, &QAction::triggered, app, &VeltoApp::quit);

    connect(status, &StatusPresenter::changed, this, &TrayMenuView::refresh);
    // Fills the texts at once, because the presenter only signals later changes.
    refresh();
}

TrayMenuView::~TrayMenuView()
{
    delete m_menu;
}

void TrayMenuView::refresh()
{
    m_statusLine->setText(menuText(m_status->statusLine()));
    m_relayName->setText(menuText(m_status->relayName()));
    // Hidden entries are also skipped by lines().
    m_relayName->setVisible(!m_status->relayName().isEmpty());
    m_counts->setText(menuText(m_status->countsLine()));
    m_diagnostic->setText(menuText(m_status->menuDiagnostic()));
    m_diagnostic->setVisible(!m_status->menuDiagnostic().isEmpty());
    m_errors->setText(menuText(m_status->errorCountText()));
    m_errors->setVisible(m_status->errorCount() > 0);
}

QStringList TrayMenuView::lines() const
{
    QStringList result;
    for (QAction* action : m_menu->actions()) {
        if (!action->isVisible())
            continue;
        result.append(action->isSeparator() ? QStringLiteral("-")
                                           : action->text().replace(QLatin1String("&&"), QLatin1String("&")));
    }
    return result;
}

} // namespace velto
