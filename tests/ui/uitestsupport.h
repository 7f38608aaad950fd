#pragma once

#include "testsupport.h"

#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QString>

#include <memory>

namespace velto {
class AppState;
class UiContext;
}

namespace velto::test {

// The item named `objectName` at or under `item`, depth first; null when none.
QQuickItem* findItem(QQuickItem* item, const QString& objectName);
// A left click at the item's centre, through the window's event handling.
void clickCentre(QQuickWindow* window, QQuickItem* item);

// The temporary home of a UI test process. A suite keeps one home (the services it starts, such
// as the reference server, live as long as the process) and each fixture starts by removing the
// configuration directory from it.
TemporaryHome& uiTestHome();

// One screen of the Velto.Ui module in an offscreen window, on a real application state in the
// process's temporary home, with no set-up stored. Construct one per test function.
class UiFixture {
public:
    UiFixture();
    ~UiFixture();

    AppState& appState() const { return *m_appState; }
    UiContext& context() const { return *m_context; }
    QQmlEngine& engine() { return *m_engine; }
    QString homePath() const { return uiTestHome().path(); }

    // Creates the module's component `name` (e.g. "MainLayout") filling a window of `size`;
    // null (and errors() says why) when it does not load.
    QQuickItem* load(const QString& name, const QSize& size = QSize(1000, 700));
    QString errors() const { return m_errors; }
    QQuickWindow* window() const { return m_window.get(); }
    QQuickItem* root() const { return m_root; }

    // The item with that objectName anywhere under the root (visible or not); null when none.
    QQuickItem* find(const QString& objectName) const;
    // A text property ("text") of the named item; empty when absent.
    QString text(const QString& objectName) const;
    // Whether the item and all its ancestors are visible.
    static bool isShown(const QQuickItem* item);
    // A left click at the item's centre, through the window's event handling.
    void click(QQuickItem* item);

private:
    bool m_fresh;
    std::unique_ptr<AppState> m_appState;
    std::unique_ptr<UiContext> m_context;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_window;
    QPointer<QQuickItem> m_root;
    QString m_errors;
};

} // namespace velto::test
