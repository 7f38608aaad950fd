import QtQuick
import Velto.Ui
import QtQuick.Layouts

// Shown while Full Disk Access or Automation is missing: what to grant and where.
Item {
    id: gate
    objectName: "permissionsGate"

    PermissionsGateModel { id: model }
    Component.onCompleted: model.checkPermissions()

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, 520)
        spacing: 32

        AppIcon { size: 80; Layout.alignment: Qt.AlignHCenter }
        Text {
            text: "Velto needs permissions"
            color: Theme.primary
            font.pixelSize: Theme.title2
            font.bold: true
            Layout.alignment: Qt.AlignHCenter
        }
        GatePermissionRow {
            objectName: "gateFullDiskRow"
            visible: model.fdaState !== "granted"
            title: "Full Disk Access"
            description: "Required to read your iMessage database. After granting, you'll need to restart the app."
            state: model.fdaState
            onOpenSettings: model.openSettings("fullDisk")
            Layout.alignment: Qt.AlignHCenter
        }
        GatePermissionRow {
            objectName: "gateAutomationRow"
            visible: model.automationState !== "granted"
            title: "Messages Automation"
            description: "Required to send iMessages on your behalf."
            state: model.automationState
            onOpenSettings: model.openSettings("automation")
            Layout.alignment: Qt.AlignHCenter
        }
        ActionButton {
            objectName: "gateCheckAgain"
            text: "Check Again"
            symbol: "arrow-clockwise"
            busy: model.isChecking
            enabled: !model.isChecking
            onClicked: model.checkPermissions()
            Layout.alignment: Qt.AlignHCenter
        }
    }
}
