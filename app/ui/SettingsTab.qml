import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velto.Ui

// The Settings tab: connection identity, permissions with a re-check, the two switches and the
// set-up reset. The rules live in SettingsTabModel; this file only lays them out.
Item {
    id: tab
    objectName: "settingsTab"

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    readonly property SettingsTabModel model: SettingsTabModel {
        appState: App.appState
    }

    Component.onCompleted: model.load()

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true
        ScrollBar.vertical: ThemedScrollBar {
            parent: scroll
            x: scroll.width - width
            height: scroll.availableHeight
        }

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 20

            // Connection
            Section {
                objectName: "connectionSection"
                title: "Connection"
                Layout.topMargin: 20
                SettingRow { label: "Backend URL"; value: tab.model.backendUrl; objectName: "backendUrlRow" }
                SettingRow { label: "Tenant ID"; value: tab.model.tenantId; objectName: "tenantIdRow" }
                SettingRow { label: "Tenant Name"; value: tab.model.tenantName; objectName: "tenantNameRow" }
                SettingRow { label: "Relay ID"; value: tab.model.relayId; objectName: "relayIdRow" }
                SettingRow { label: "Your Name"; value: tab.model.relayName; objectName: "relayNameRow" }
                RowLayout {
                    visible: tab.model.manualAccounts.length > 0
                    Layout.fillWidth: true
                    Text {
                        text: "Accounts"
                        color: Theme.secondary
                        font.pixelSize: Theme.body
                        Layout.alignment: Qt.AlignTop
                    }
                    Item { Layout.fillWidth: true }
                    ColumnLayout {
                        spacing: 2
                        Repeater {
                            model: tab.model.manualAccounts
                            delegate: Text {
                                required property string modelData
                                text: modelData
                                color: Theme.primary
                                font.pixelSize: Theme.body
                                font.family: "monospace"
                                Layout.alignment: Qt.AlignRight
                            }
                        }
                    }
                }
            }

            // Permissions
            Section {
                objectName: "permissionsSection"
                title: "Permissions"
                Repeater {
                    model: tab.model.permissionRows
                    delegate: ColumnLayout {
                        id: permissionRow
                        required property var modelData
                        objectName: "permission_" + modelData.target
                        Layout.fillWidth: true
                        spacing: 4
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            Text {
                                text: permissionRow.modelData.title
                                color: Theme.primary
                                font.pixelSize: Theme.body
                            }
                            Item { Layout.fillWidth: true }
                            ActionButton {
                                objectName: "openSettings_" + permissionRow.modelData.target
                                visible: permissionRow.modelData.canOpenSettings
                                text: "Open System Settings"
                                Accessible.name: "Open System Settings for " + permissionRow.modelData.title
                                onClicked: tab.model.openSystemSettings(permissionRow.modelData.target)
                            }
                            Row {
                                spacing: 4
                                Accessible.role: Accessible.StaticText
                                Accessible.name: permissionRow.modelData.title + ": " + permissionRow.modelData.word
                                Symbol {
                                    name: permissionRow.modelData.symbol
                                    color: Theme.named(permissionRow.modelData.color)
                                    size: 14
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Text {
                                    objectName: "permissionWord_" + permissionRow.modelData.target
                                    text: permissionRow.modelData.word
                                    color: Theme.named(permissionRow.modelData.color)
                                    font.pixelSize: Theme.callout
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                            }
                        }
                        Text {
                            visible: permissionRow.modelData.detail.length > 0
                            text: permissionRow.modelData.detail
                            color: Theme.secondary
                            font.pixelSize: Theme.caption
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                }
                ActionButton {
                    objectName: "recheckButton"
                    text: "Re-run Checks"
                    symbol: "arrow-clockwise"
                    busy: tab.model.isCheckingPerms
                    enabled: !tab.model.isCheckingPerms
                    onClicked: tab.model.rerunPermissions()
                }
            }

            // Startup
            Section {
                objectName: "startupSection"
                title: "Startup"
                visible: tab.model.hasAutoLaunch
                SwitchRow {
                    objectName: "launchAtLoginSwitch"
                    text: "Launch at Login"
                    caption: "Automatically start Velto when you log in."
                    checked: tab.model.launchAtLogin
                    enabled: !tab.model.isTogglingLaunch
                    onToggled: value => tab.model.setLaunchAtLoginByUser(value)
                }
            }

            // Experimental
            Section {
                objectName: "experimentalSection"
                title: "Experimental"
                SwitchRow {
                    objectName: "batchSyncSwitch"
                    text: "Batch Sync"
                    caption: "Sends messages in bulk during historical sync. May improve sync speed."
                    checked: tab.model.batchSyncEnabled
                    onToggled: value => tab.model.batchSyncEnabled = value
                }
            }

            // Danger Zone
            Section {
                objectName: "dangerSection"
                title: "Danger Zone"
                titleColor: Theme.red
                Layout.bottomMargin: 20
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            text: "Disconnect & Reset Wizard"
                            color: Theme.primary
                            font.pixelSize: Theme.body
                        }
                        Text {
                            text: "Removes all configuration and returns to setup wizard."
                            color: Theme.secondary
                            font.pixelSize: Theme.caption
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                    ActionButton {
                        id: resetButton
                        objectName: "resetButton"
                        text: "Reset"
                        busy: tab.model.isResetting
                        enabled: tab.model.canReset
                        onClicked: tab.model.requestReset()
                        background: Rectangle {
                            implicitHeight: 30
                            radius: 7
                            color: resetButton.enabled ? (resetButton.down ? Qt.darker(Theme.red, 1.15) : Theme.red)
                                                       : Theme.quaternaryFill
                            border.width: resetButton.visualFocus ? 2 : 0
                            border.color: Theme.tint(Theme.blue, 0.7)
                        }
                        contentItem: Text {
                            text: resetButton.text
                            color: resetButton.enabled ? Theme.white : Theme.tertiary
                            font.pixelSize: Theme.body
                            font.weight: Font.DemiBold
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: resetDialog
        objectName: "resetDialog"
        title: "Reset Wizard?"
        modal: true
        closePolicy: Popup.CloseOnEscape
        anchors.centerIn: parent
        width: Math.max(280, Math.min(420, tab.width - 40))
        padding: 20
        topPadding: 6
        visible: tab.model.showResetConfirm
        onClosed: tab.model.cancelReset()
        Overlay.modal: Rectangle { color: Theme.scrim }
        background: Rectangle {
            color: Theme.windowBackground
            radius: 10
            border.color: Theme.divider
        }
        // A header, message and buttons of their own, as the relay-switch alert has: the style's
        // header and a message without a width of its own made the dialog's height depend on
        // itself (a binding loop on implicitHeight).
        header: Text {
            text: resetDialog.title
            color: Theme.primary
            font.pixelSize: Theme.title3
            font.bold: true
            padding: 20
            bottomPadding: 4
        }
        contentItem: Text {
            objectName: "resetMessage"
            text: "This will disconnect the relay and remove all configuration. You will need to set up again from the dashboard."
            color: Theme.primary
            font.pixelSize: Theme.body
            wrapMode: Text.WordWrap
            lineHeight: 1.15
        }
        footer: RowLayout {
            spacing: 10
            Item { Layout.fillWidth: true }
            ActionButton {
                id: cancelResetButton
                objectName: "cancelResetButton"
                text: "Cancel"
                onClicked: tab.model.cancelReset()
                Layout.bottomMargin: 16
            }
            ActionButton {
                objectName: "confirmResetButton"
                text: "Yes, Reset"
                destructive: true
                onClicked: tab.model.confirmReset()
                Layout.bottomMargin: 16
                Layout.rightMargin: 20
            }
        }
        onOpened: cancelResetButton.forceActiveFocus()
    }

    component Section: ColumnLayout {
        id: section
        property string title
        property color titleColor: Theme.primary
        default property alias content: body.data
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        spacing: 10
        Text {
            text: section.title
            color: section.titleColor
            font.pixelSize: Theme.headline
            font.bold: true
            Accessible.role: Accessible.Heading
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 8
        }
    }

    component SettingRow: RowLayout {
        id: settingRow
        property string label
        property string value
        Layout.fillWidth: true
        spacing: 12
        Text {
            text: settingRow.label
            color: Theme.secondary
            font.pixelSize: Theme.body
        }
        Text {
            text: settingRow.value
            color: Theme.primary
            font.pixelSize: Theme.body
            horizontalAlignment: Text.AlignRight
            elide: Text.ElideMiddle
            Layout.fillWidth: true
            Accessible.name: settingRow.label + ": " + settingRow.value
        }
    }

    component SwitchRow: RowLayout {
        id: switchRow
        property alias text: toggle.text
        property alias caption: captionText.text
        // The model's value; the switch shows it again after every flip, so a refused change
        // that the model puts back is seen.
        property bool checked
        signal toggled(bool value)
        Layout.fillWidth: true
        spacing: 12
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                text: toggle.text
                color: Theme.primary
                font.pixelSize: Theme.body
            }
            Text {
                id: captionText
                color: Theme.secondary
                font.pixelSize: Theme.caption
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        Switch {
            id: toggle
            objectName: switchRow.objectName + "Control"
            enabled: switchRow.enabled
            focusPolicy: Qt.StrongFocus
            Accessible.name: text
            checked: switchRow.checked
            Keys.onReturnPressed: { toggle.toggle(); toggle.toggled() }
            Keys.onEnterPressed: { toggle.toggle(); toggle.toggled() }
            onToggled: {
                const value = checked
                checked = Qt.binding(() => switchRow.checked)
                switchRow.toggled(value)
            }
            // The label is drawn beside the caption on the left; the switch keeps only its indicator,
            // beside the label and the caption's first line (a wrapped caption grows downwards).
            contentItem: Item {}
            topPadding: 0
            bottomPadding: 0
            Layout.preferredHeight: implicitIndicatorHeight
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 4
            indicator: Rectangle {
                implicitWidth: 38
                implicitHeight: 22
                x: toggle.leftPadding
                y: (toggle.height - height) / 2
                radius: height / 2
                color: toggle.checked ? Theme.blue : Theme.toggleOffFill
                opacity: toggle.enabled ? 1 : 0.5
                border.width: toggle.visualFocus ? 2 : 0
                border.color: Theme.tint(Theme.blue, 0.7)
                Rectangle {
                    width: parent.height - 4
                    height: width
                    radius: width / 2
                    x: toggle.checked ? parent.width - width - 2 : 2
                    y: 2
                    color: Theme.toggleKnob
                    Behavior on x { NumberAnimation { duration: 120 } }
                }
            }
            Layout.preferredWidth: implicitIndicatorWidth + leftPadding + rightPadding
        }
    }
}
