import QtQuick
import Velto.Ui
import QtQuick.Controls
import QtQuick.Layouts

// Step 0: the three permissions, a re-check, and the manual Full Disk Access statement.
Item {
    id: step
    objectName: "permissionsStep"
    property int padding: 24
    property var wizard

    implicitHeight: column.implicitHeight + 2 * padding

    ColumnLayout {
        id: column
        x: step.padding
        y: step.padding
        width: step.width - 2 * step.padding
        spacing: 16

        ColumnLayout {
            spacing: 6
            Text {
                text: "System Permissions"
                color: Theme.primary
                font.pixelSize: Theme.title3
                font.bold: true
            }
            Text {
                text: "Velto needs access to your Messages database, permission to send messages, and optionally your Contacts."
                color: Theme.secondary
                font.pixelSize: Theme.body
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }

        PermissionCard {
            objectName: "cardFullDisk"
            Layout.fillWidth: true
            title: "Full Disk Access"
            description: "Required to read and monitor your Messages database."
            required: true
            state: step.wizard.fullDiskState
            detail: step.wizard.fullDiskDetail
            onOpenSettings: step.wizard.openSettings("fullDisk")
        }
        PermissionCard {
            objectName: "cardAutomation"
            Layout.fillWidth: true
            title: "Messages Automation"
            description: "Required to send iMessages on your behalf."
            required: true
            state: step.wizard.automationState
            detail: step.wizard.automationDetail
            onOpenSettings: step.wizard.openSettings("automation")
        }
        PermissionCard {
            objectName: "cardContacts"
            Layout.fillWidth: true
            title: "Contacts Access"
            description: "Used to auto-detect your iMessage accounts. Optional."
            required: false
            state: step.wizard.contactsState
            detail: step.wizard.contactsDetail
            onOpenSettings: step.wizard.openSettings("contacts")
        }

        ActionButton {
            objectName: "refreshStatus"
            text: "Refresh Status"
            symbol: "arrow-clockwise"
            busy: step.wizard.checking
            enabled: !step.wizard.checking
            onClicked: step.wizard.checkPermissions()
        }

        ColumnLayout {
            objectName: "overrideBox"
            visible: step.wizard.fullDiskState !== "granted"
            spacing: 2
            CheckBox {
                id: overrideCheck
                objectName: "permissionsOverride"
                text: "I have granted Full Disk Access manually"
                checked: step.wizard.permissionsOverride
                onToggled: step.wizard.permissionsOverride = checked
                Accessible.name: text
                Keys.onReturnPressed: toggle(), toggled()
                leftPadding: 0
                indicator: Rectangle {
                    implicitWidth: 16
                    implicitHeight: 16
                    x: overrideCheck.leftPadding
                    y: overrideCheck.topPadding + (overrideCheck.availableHeight - height) / 2
                    radius: 4
                    color: overrideCheck.checked ? Theme.blue : Theme.controlBackground
                    border.width: overrideCheck.visualFocus ? 2 : (overrideCheck.checked ? 0 : 1)
                    border.color: overrideCheck.visualFocus ? Theme.tint(Theme.blue, 0.7) : Theme.toggleOutline
                    Symbol {
                        anchors.centerIn: parent
                        visible: overrideCheck.checked
                        name: "checkmark"
                        color: Theme.accentText
                        size: 11
                    }
                }
                contentItem: Text {
                    text: overrideCheck.text
                    color: Theme.primary
                    font.pixelSize: Theme.body
                    leftPadding: overrideCheck.indicator.width + overrideCheck.spacing
                    verticalAlignment: Text.AlignVCenter
                }
            }
            Text {
                text: "Check this if you've already granted access but it's not detected yet."
                color: Theme.secondary
                font.pixelSize: Theme.caption
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
                Layout.leftMargin: overrideCheck.indicator.width + overrideCheck.spacing
            }
        }
    }
}
