import QtQuick
import Velto.Ui
import QtQuick.Controls
import QtQuick.Layouts

// Step 1: the summary before registering, then the success message.
Item {
    id: step
    objectName: "completionStep"
    property int padding: 24
    property var wizard

    implicitHeight: (wizard.setupComplete ? success.implicitHeight + 80 : column.implicitHeight) + 2 * padding

    SuccessMessage {
        id: success
        objectName: "wizardSuccess"
        visible: step.wizard.setupComplete
        anchors.horizontalCenter: parent.horizontalCenter
        y: step.padding + 40
    }

    ColumnLayout {
        id: column
        objectName: "preCompletion"
        visible: !step.wizard.setupComplete
        x: step.padding
        y: step.padding
        width: Math.min(step.width - 2 * step.padding, 680)
        spacing: 18

        Text {
            text: "You're set to launch!"
            color: Theme.primary
            font.pixelSize: Theme.title3
            font.bold: true
        }

        ErrorBox {
            visible: step.wizard.lastError.length > 0
            message: step.wizard.lastError
            hint: step.wizard.errorHint
            Layout.fillWidth: true
        }

        ColumnLayout {
            spacing: 8
            Layout.fillWidth: true
            Text {
                text: "Configuration Summary"
                color: Theme.primary
                font.pixelSize: Theme.headline
                font.bold: true
            }
            SummaryRow { label: "Organization"; value: step.wizard.organizationText; valueName: "summaryOrganization" }
            SummaryRow { label: "Your Name"; value: step.wizard.nameText; valueName: "summaryName" }
            SummaryRow { label: "Token"; value: step.wizard.tokenSummary; valueName: "summaryToken"; monospace: true }
            RowLayout {
                spacing: 0
                Text {
                    text: "Permissions"
                    color: Theme.secondary
                    font.pixelSize: Theme.body
                    Layout.preferredWidth: 120
                }
                PermissionBadge { label: "FDA"; granted: step.wizard.fullDiskState === "granted" }
                PermissionBadge {
                    label: "Contacts"
                    granted: step.wizard.contactsState === "granted"
                    Layout.leftMargin: 14
                }
            }
            RowLayout {
                spacing: 0
                Text {
                    text: "Accounts"
                    color: Theme.secondary
                    font.pixelSize: Theme.body
                    Layout.preferredWidth: 120
                }
                BusyIndicator {
                    visible: step.wizard.detectingAccounts
                    running: visible
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                    Layout.rightMargin: 6
                }
                Text {
                    objectName: "summaryAccounts"
                    text: step.wizard.accountsText
                    color: Theme.primary
                    font.pixelSize: Theme.body
                }
            }
        }

        RowLayout {
            spacing: 10
            Layout.topMargin: 6
            ActionButton {
                objectName: "completionBack"
                text: "Back"
                enabled: !step.wizard.isCompleting
                onClicked: step.wizard.back()
            }
            ActionButton {
                objectName: "finishAndLaunch"
                text: step.wizard.isCompleting ? "Registering..." : "Finish & Launch Relay"
                symbol: "paperplane-fill"
                busy: step.wizard.isCompleting
                prominent: true
                enabled: !step.wizard.isCompleting
                onClicked: step.wizard.completeSetup()
            }
        }
    }
}
