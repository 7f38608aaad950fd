/*
 * Holds the one UI context object that QML receives as a singleton, giving it the application
 * state's services, the updater and a StatusPresenter. The constructor registers itself as
 * current, and create hands that instance to the engine. The context must therefore be built
 * before QML is loaded.
 */
#include "uicontext.h"

#include "core/appstate.h"
#include "common/configuration.h"
#include "platform/infodictionary.h"
#include "core/logbufferservice.h"
#include "permissions/permissionsservice.h"
#include "common/preferencesmanager.h"
#include "core/relaystatusservice.h"
#include "statuspresenter.h"
#include "core/updaterservice.h"

#include <QDesktopServices>
#include <QPointer>
#include <QQmlEngine>
#include <QUrl>

namespace velto {

namespace {
// A guarded pointer, so it reads null once the context is destroyed.
QPointer<UiContext> g_current;
}

UiContext::UiContext(AppState* appState, UpdaterService* updater, QObject* parent)
    : QObject(parent)
    , m_appState(appState)
    , m_updater(updater)
    , m_status(new StatusPresenter(appState, this))
{
    // The most recently constructed context becomes the current one.
    g_current = this;
}

UiContext::~UiContext()
{
    // Cleared only if no later context has taken its place.
    if (g_current == this)
        g_current = nullptr;
}

UiContext* UiContext::current()
{
    return g_current.data();
}

UiContext* UiContext::create(QQmlEngine*, QJSEngine*)
{
    UiContext* context = current();
    Q_ASSERT_X(context, "UiContext::create", "the UI context must exist before QML is loaded");
    // The engine must not delete it: the application owns it.
    QQmlEngine::setObjectOwnership(context, QQmlEngine::CppOwnership);
    return context;
}

QString UiContext::versionText()
{
    const QString version = InfoDictionary::shortVersion();
    // With no short version available, the text becomes "v1.0.0".
    return QStringLiteral("v") + (version.isEmpty() ? QStringLiteral("1.0.0") : version);
}

void UiContext::openDashboardConnect() const
{
    QDesktopServices::openUrl(QUrl(Configuration::dashboardUrl() + QStringLiteral("/connect")));
}

bool UiContext::checkForUpdates() const
{
    // Returns false when there is no updater, without calling anything.
    return m_updater && m_updater->checkForUpdates();
}

QObject* UiContext::appStateObject() const { return m_appState; }
QObject* UiContext::statusServiceObject() const { return &m_appState->statusService(); }
QObject* UiContext::logBufferObject() const { return &m_appState->logBuffer(); }
QObject* UiContext::preferencesObject() const { return &m_appState->preferencesManager(); }
QObject* UiContext::permissionsObject() const { return &m_appState->permissionsService(); }
QObject* UiContext::updaterObject() const { return m_updater; }

} // namespace velto
