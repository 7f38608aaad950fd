import QtQuick
import Velto.Ui
import QtQuick.Controls
import QtQuick.Layouts

// First-time set-up: waits for a registration link, then permissions and completion.
Item {
    id: wizard
    objectName: "setupWizard"

    property alias model: model
    SetupWizardModel { id: model }

    WaitingScreen {
        anchors.fill: parent
        visible: model.screen === "waiting"
        onOpenDashboard: model.openDashboard()
    }

    ColumnLayout {
        objectName: "wizardContent"
        anchors.fill: parent
        visible: model.screen === "content"
        spacing: 0
        // Later, not inside the binding that just changed: the check updates the model.
        onVisibleChanged: if (visible) Qt.callLater(model.autoCheckPermissions)
        Component.onCompleted: if (visible) Qt.callLater(model.autoCheckPermissions)

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 24
            Layout.bottomMargin: 16
            spacing: 14
            AppIcon { size: 48 }
            Text {
                text: "Set Up Your Relay"
                color: Theme.primary
                font.pixelSize: Theme.title2
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            ProgressIndicator {
                currentStep: model.step
                totalSteps: model.stepLabels.length
                labels: model.stepLabels
                circleSize: 28
                Layout.preferredWidth: 260
            }
        }

        Divider {}

        ScrollView {
            id: scroll
            objectName: "wizardScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            ScrollBar.vertical: ThemedScrollBar {
                parent: scroll
                x: scroll.width - width
                height: scroll.availableHeight
            }

            Loader {
                width: scroll.availableWidth
                sourceComponent: model.step === 0 ? permissionsStep : model.step === 1 ? completionStep : null
            }
        }

        Divider { visible: model.showsNavigation }

        WizardNavigation {
            visible: model.showsNavigation
            Layout.fillWidth: true
            canGoBack: model.canGoBack
            canGoNext: model.canGoNext
            nextLabel: model.nextLabel
            isLoading: model.isCompleting
            onBack: model.back()
            onNext: model.next()
        }
    }

    Component {
        id: permissionsStep
        PermissionsStep {
            padding: 24
            wizard: model
        }
    }
    Component {
        id: completionStep
        CompletionStep {
            padding: 24
            wizard: model
            Component.onCompleted: Qt.callLater(model.completionShown)
        }
    }
}
