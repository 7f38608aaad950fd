import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velto.Ui

// The window's root: the permissions gate, a spinner, the wizard or the dashboard, with the
// relay-switch alert and the switch-success sheet on top.
Item {
    id: root
    objectName: "contentView"

    ContentViewModel { id: model }
    Component.onCompleted: {
        model.appear()
        showAlerts()
    }

    // The alert and the sheet follow the application state; opening and closing them by hand
    // (Escape, the buttons) must not cut that link, as a binding on `visible` would.
    function showAlerts() {
        if (App.appState.showRelaySwitchConfirm) switchAlert.open(); else switchAlert.close()
        if (App.appState.showRelaySwitchSuccess) successSheet.open(); else successSheet.close()
    }
    Connections {
        target: App.appState
        function onShowRelaySwitchConfirmChanged() { root.showAlerts() }
        function onShowRelaySwitchSuccessChanged() { root.showAlerts() }
    }

    Loader {
        id: screen
        objectName: "rootScreenLoader"
        anchors.fill: parent
        focus: true
        property string name: model.rootScreen
        sourceComponent: {
            switch (name) {
            case "checkingPermissions": return checkingComponent
            case "permissionsGate": return gateComponent
            case "loading": return loadingComponent
            case "dashboard": return dashboardComponent
            default: return wizardComponent
            }
        }
    }

    Component {
        id: checkingComponent
        Spinner { objectName: "checkingPermissions"; text: "Checking permissions..." }
    }
    Component {
        id: loadingComponent
        Spinner { objectName: "loadingScreen"; text: "Loading..." }
    }
    Component {
        id: gateComponent
        PermissionsGate {}
    }
    Component {
        id: dashboardComponent
        MainLayout {}
    }
    Component {
        id: wizardComponent
        SetupWizard {}
    }

    // Shown while the application asks whether to replace the current relay.
    Dialog {
        id: switchAlert
        objectName: "relaySwitchAlert"
        anchors.centerIn: parent
        width: Math.min(460, root.width - 40)
        modal: true
        closePolicy: Popup.CloseOnEscape
        title: "Switch Relay?"
        padding: 20
        topPadding: 6
        Overlay.modal: Rectangle { color: Theme.scrim }
        onRejected: model.cancelRelaySwitch()

        background: Rectangle {
            color: Theme.windowBackground
            radius: 10
            border.color: Theme.divider
        }
        header: Text {
            text: switchAlert.title
            color: Theme.primary
            font.pixelSize: Theme.title3
            font.bold: true
            padding: 20
            bottomPadding: 4
        }
        contentItem: Text {
            objectName: "relaySwitchMessage"
            text: "You're about to replace the current relay. The old relay will stop working and this machine will register as a new relay. Do you want to proceed?"
            color: Theme.primary
            font.pixelSize: Theme.body
            wrapMode: Text.WordWrap
            lineHeight: 1.15
        }
        footer: RowLayout {
            spacing: 10
            Item { Layout.fillWidth: true }
            ActionButton {
                id: cancelButton
                objectName: "relaySwitchCancel"
                text: "Cancel"
                onClicked: switchAlert.reject()
                Layout.bottomMargin: 16
            }
            ActionButton {
                objectName: "relaySwitchConfirm"
                text: "Switch"
                destructive: true
                onClicked: {
                    model.confirmRelaySwitch()
                    switchAlert.close()
                }
                Layout.rightMargin: 20
                Layout.bottomMargin: 16
            }
        }
        onOpened: cancelButton.forceActiveFocus()
    }

    // Shown once a relay switch has succeeded.
    Popup {
        id: successSheet
        objectName: "relaySwitchSuccessSheet"
        anchors.centerIn: parent
        width: Math.max(520, Math.min(600, root.width - 40))
        height: Math.max(400, implicitHeight)
        modal: true
        closePolicy: Popup.CloseOnEscape
        Overlay.modal: Rectangle { color: Theme.scrim }
        onClosed: model.dismissRelaySwitchSuccess()
        background: Rectangle {
            color: Theme.windowBackground
            radius: 12
            border.color: Theme.divider
        }
        contentItem: RelaySwitchSuccessView {
            onDismiss: successSheet.close()
        }
    }
}
