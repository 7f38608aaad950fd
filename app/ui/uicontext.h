#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace velto {

class AppState;
class StatusPresenter;
class UpdaterService;

// What every screen reads: the application state and its services, the shared status words and
// the application-wide notifications. One per process (tests and the gallery make their own);
// QML sees it as the singleton `App`, C++ view models reach it through current().
class UiContext : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(App)
    QML_SINGLETON
    Q_PROPERTY(QObject* appState READ appStateObject CONSTANT)
    Q_PROPERTY(QObject* statusService READ statusServiceObject CONSTANT)
    Q_PROPERTY(QObject* logBuffer READ logBufferObject CONSTANT)
    Q_PROPERTY(QObject* preferences READ preferencesObject CONSTANT)
    Q_PROPERTY(QObject* permissions READ permissionsObject CONSTANT)
    Q_PROPERTY(QObject* updater READ updaterObject CONSTANT)
    Q_PROPERTY(velto::StatusPresenter* status READ status CONSTANT)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)

public:
    // `updater` may be null (tests): "Check for Updates…" then does nothing.
    UiContext(AppState* appState, UpdaterService* updater, QObject* parent = nullptr);
    ~UiContext() override;

    static UiContext* current();
    static UiContext* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

    AppState* appState() const { return m_appState; }
    UpdaterService* updater() const { return m_updater; }
    StatusPresenter* status() const { return m_status; }

    // "v" + the short version, "1.0.0" when the build has none.
    static QString versionText();

    // Opens the dashboard's "/connect" page in the browser.
    Q_INVOKABLE void openDashboardConnect() const;
    Q_INVOKABLE bool checkForUpdates() const;

Q_SIGNALS:
    // Posted by the wizard when registration succeeded.
    void wizardCompleted();
    // Posted by the permissions gate when both required permissions are granted.
    void permissionsUpdated();

private:
    QObject* appStateObject() const;
    QObject* statusServiceObject() const;
    QObject* logBufferObject() const;
    QObject* preferencesObject() const;
    QObject* permissionsObject() const;
    QObject* updaterObject() const;

    AppState* m_appState;
    UpdaterService* m_updater;
    StatusPresenter* m_status;
};

} // namespace velto
