#include "uitestsupport.h"

#include "core/appstate.h"
#include "common/configuration.h"
#include "ui/uicontext.h"
#include "ui/uiengine.h"

#include <QDir>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlComponent>
#include <QTest>

namespace velto::test {

QQuickItem* findItem(QQuickItem* item, const QString& objectName)
{
    if (!item)
        return nullptr;
    if (item->objectName() == objectName)
        return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

void clickCentre(QQuickWindow* window, QQuickItem* item)
{
    Q_ASSERT(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
}

TemporaryHome& uiTestHome()
{
    static TemporaryHome home;
    return home;
}

namespace {
// Runs before the application state is built, so it finds no set-up.
bool freshConfiguration()
{
    uiTestHome();
    return QDir(Configuration::configDir()).removeRecursively();
}
} // namespace

UiFixture::UiFixture()
    : m_fresh(freshConfiguration())
    , m_appState(std::make_unique<AppState>())
    , m_context(std::make_unique<UiContext>(m_appState.get(), nullptr))
    , m_engine(std::make_unique<QQmlEngine>())
{
    configureUiEngine(*m_engine);
}

UiFixture::~UiFixture()
{
    delete m_root;
    m_window.reset();
    m_engine.reset();
}

QQuickItem* UiFixture::load(const QString& name, const QSize& size)
{
    QQmlComponent component(m_engine.get(), QUrl(QStringLiteral("qrc:/qt/qml/Velto/Ui/%1.qml").arg(name)));
    QObject* object = component.create();
    m_errors = component.errorString();
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        delete object;
        return nullptr;
    }
    m_window = std::make_unique<QQuickWindow>();
    // As the main window does: the system palette's window colour behind every screen.
    m_window->setColor(QGuiApplication::palette().color(QPalette::Window));
    m_window->resize(size);
    m_root = item;
    item->setParentItem(m_window->contentItem());
    item->setSize(size);
    m_window->show();
    if (!QTest::qWaitForWindowExposed(m_window.get()))
        m_errors = QStringLiteral("window not exposed");
    return item;
}

QQuickItem* UiFixture::find(const QString& objectName) const
{
    // From the window's content, so popups and dialogs (on the overlay) are found too.
    return findItem(m_window ? m_window->contentItem() : m_root.data(), objectName);
}

QString UiFixture::text(const QString& objectName) const
{
    const QQuickItem* item = find(objectName);
    return item ? item->property("text").toString() : QString();
}

bool UiFixture::isShown(const QQuickItem* item)
{
    // An item that does not exist (yet) is not shown: a wait on it must keep waiting.
    if (!item)
        return false;
    for (; item; item = item->parentItem()) {
        if (!item->isVisible())
            return false;
    }
    return true;
}

void UiFixture::click(QQuickItem* item)
{
    clickCentre(m_window.get(), item);
}

} // namespace velto::test
