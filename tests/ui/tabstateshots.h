#pragma once
// Renders the dashboard tabs' named states to PNG, light and dark, and checks each picture shows
// something. With VELTO_SHOTS_DIR set the pictures are kept there for a person to look at.

#include "core/appstate.h"
#include "core/relaystatusservice.h"
#include "ui/statustabstates.h"
#include "ui/uicontext.h"
#include "ui/uiengine.h"
#include "uitestsupport.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QTest>

namespace velto::test {

// One tab of the Velto.Ui module in an offscreen window, on the caller's application state (in
// the test's temporary home).
class TabScreen {
public:
    explicit TabScreen(AppState& appState)
        : m_context(&appState, nullptr)
    {
        configureUiEngine(m_engine);
    }
    ~TabScreen() { delete m_root; }

    QQuickItem* load(const QString& name, const QSize& size = QSize(900, 640))
    {
        QQmlComponent component(&m_engine, QUrl(QStringLiteral("qrc:/qt/qml/Velto/Ui/%1.qml").arg(name)));
        m_root = qobject_cast<QQuickItem*>(component.create());
        m_errors = component.errorString();
        if (!m_root)
            return nullptr;
        m_window.resize(size);
        m_root->setParentItem(m_window.contentItem());
        m_root->setSize(size);
        m_window.show();
        if (!QTest::qWaitForWindowExposed(&m_window))
            m_errors = QStringLiteral("window not exposed");
        return m_root;
    }
    QString errors() const { return m_errors; }
    QQuickWindow* window() { return &m_window; }
    QQuickItem* root() const { return m_root; }
    // The item with that name in the tab's visual tree, else among its objects (popups).
    QQuickItem* find(const QString& name) const
    {
        if (QQuickItem* item = findItem(m_root, name))
            return item;
        return m_root ? m_root->findChild<QQuickItem*>(name) : nullptr;
    }
    QString text(const QString& name) const
    {
        const QQuickItem* item = find(name);
        return item ? item->property("text").toString() : QString();
    }
    static bool isShown(const QQuickItem* item)
    {
        for (; item; item = item->parentItem()) {
            if (!item->isVisible())
                return false;
        }
        return true;
    }
    void click(QQuickItem* item) { clickCentre(&m_window, item); }

private:
    UiContext m_context;
    QQmlEngine m_engine;
    QQuickWindow m_window;
    QPointer<QQuickItem> m_root;
    QString m_errors;
};

inline QPalette darkPalette()
{
    QPalette palette;
    const QColor window(0x1e, 0x1e, 0x1e), base(0x28, 0x28, 0x28), text(0xf2, 0xf2, 0xf2);
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, window);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Base, base);
        palette.setColor(group, QPalette::AlternateBase, window);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::Button, base);
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
    }
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x70, 0x70, 0x70));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x70, 0x70, 0x70));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x70, 0x70, 0x70));
    return palette;
}

// How many distinct colours a picture uses; a screen that failed to draw has one or two.
inline int colourCount(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    }
    return int(colours.size());
}

// Loads each state's tab in a fresh fixture, light then dark, and grabs the window.
inline void renderStates(const QList<TabState>& states, const QSize& size = QSize(900, 640))
{
    const QString outDir = qEnvironmentVariable("VELTO_SHOTS_DIR");
    const QPalette light = QGuiApplication::palette();
    for (const TabState& state : states) {
        for (const bool dark : {false, true}) {
            QGuiApplication::setPalette(dark ? darkPalette() : light);
            AppState app;
            state.apply(app);
            TabScreen ui(app);
            QQuickItem* root = ui.load(state.tab, size);
            QVERIFY2(root, qPrintable(state.name + QLatin1String(": ") + ui.errors()));
            if (state.adjust)
                state.adjust(*root);
            QTest::qWait(400); // bindings, the settings tab's permission probe, the list's scroll
            app.statusService().waitForPendingWrites();
            const QImage image = ui.window()->grabWindow();
            QVERIFY2(!image.isNull(), qPrintable(state.name));
            QVERIFY2(colourCount(image) > 8, qPrintable(state.name + QLatin1String(" renders empty")));
            if (!outDir.isEmpty()) {
                QDir().mkpath(outDir);
                const QString file = state.name + (dark ? QLatin1String("-dark.png") : QLatin1String("-light.png"));
                QVERIFY(image.save(QDir(outDir).filePath(file)));
            }
        }
    }
    QGuiApplication::setPalette(light);
}

} // namespace velto::test

#include <QAccessible>

namespace velto::test {

// Walks the Tab chain from the first focusable item under `root` and returns the objectNames
// (or class names) of the items reached that have no accessible name.
inline QStringList unnamedInTabChain(QQuickItem* root, int* reached = nullptr)
{
    QAccessible::setActive(true);
    QStringList unnamed;
    QQuickItem* first = root->nextItemInFocusChain(true);
    QQuickItem* item = first;
    int count = 0;
    while (item && count < 200) {
        if (item->isVisible() && root->isAncestorOf(item)) {
            ++count;
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
            if (!iface || iface->text(QAccessible::Name).trimmed().isEmpty())
                unnamed.append(item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className())
                                                            : item->objectName());
        }
        item = item->nextItemInFocusChain(true);
        if (item == first)
            break;
    }
    if (reached)
        *reached = count;
    return unnamed;
}

} // namespace velto::test
