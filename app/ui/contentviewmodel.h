#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace velto {

class AppState;
struct PermissionSnapshot;

// The window's root choice: checking permissions, the permissions gate, loading, the dashboard
// or the wizard; and the relay-switch alert and success sheet. Reads the permissions once when
// shown and again on "permissionsUpdated"; initialises the application once both are granted.
class ContentViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString rootScreen READ rootScreen NOTIFY rootScreenChanged)

public:
    explicit ContentViewModel(QObject* parent = nullptr);

    // "checkingPermissions", "permissionsGate", "loading", "dashboard" or "wizard". An unknown
    // Automation verdict lets the user through; only Full Disk Access must be known.
    static QString rootScreenFor(std::optional<bool> fdaGranted, std::optional<bool> automationGranted,
                                 bool isCheckingWizard, bool wizardComplete);
    QString rootScreen() const;

    std::optional<bool> fdaGranted() const { return m_fdaGranted; }
    std::optional<bool> automationGranted() const { return m_automationGranted; }

    // The window's content was shown for the first time.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void confirmRelaySwitch();
    Q_INVOKABLE void cancelRelaySwitch();
    Q_INVOKABLE void dismissRelaySwitchSuccess();

Q_SIGNALS:
    void rootScreenChanged();
    // Both permissions granted and initialize() has returned (tests wait for it).
    void initialized();

private:
    QCoro::Task<> refresh(bool forceRefresh);
    QCoro::Task<> completeWizard();
    void apply(const PermissionSnapshot& snapshot);

    AppState* m_appState;
    std::optional<bool> m_fdaGranted;
    std::optional<bool> m_automationGranted;
};

} // namespace velto
