#pragma once

#include "permissions/permissionsnapshot.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace velto {

// The permissions gate: the two required permissions' verdicts and the "Check Again" check,
// which posts "permissionsUpdated" once both are granted.
class PermissionsGateModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString fdaState READ fdaState NOTIFY changed)
    Q_PROPERTY(QString automationState READ automationState NOTIFY changed)
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY changed)

public:
    explicit PermissionsGateModel(QObject* parent = nullptr);

    QString fdaState() const { return permissionStateRawValue(m_fdaState); }
    QString automationState() const { return permissionStateRawValue(m_automationState); }
    bool isChecking() const { return m_isChecking; }

    Q_INVOKABLE void checkPermissions();
    // "fullDisk" or "automation".
    Q_INVOKABLE void openSettings(const QString& target);

Q_SIGNALS:
    void changed();
    void checkFinished();

private:
    QCoro::Task<> check();

    PermissionState m_fdaState = PermissionState::unknown;
    PermissionState m_automationState = PermissionState::unknown;
    bool m_isChecking = false;
};

} // namespace velto
