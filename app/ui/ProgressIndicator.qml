import QtQuick
import Velto.Ui
import QtQuick.Layouts

// Numbered circles on a track: done steps ticked, the current one filled, later ones outlined.
Item {
    id: indicator
    objectName: "progressIndicator"
    property int currentStep: 0
    property int totalSteps: 1
    property var labels: []
    property int circleSize: 28

    implicitHeight: circleSize + 8 + labelMetrics.height
    implicitWidth: 240

    Accessible.role: Accessible.ProgressBar
    Accessible.name: "Step " + (currentStep + 1) + " of " + totalSteps + ": " + (labels[currentStep] || "")

    TextMetrics { id: labelMetrics; font.pixelSize: Theme.caption2; text: "Ag" }

    // Circles sit at evenly spaced centres; the track runs from the first to the last.
    // Room at both ends for the labels, which are wider than the circles.
    readonly property real inset: 32
    readonly property real spacing: totalSteps > 1 ? (width - 2 * inset - circleSize) / (totalSteps - 1) : 0
    readonly property real progress: totalSteps > 1 ? Math.min(1, currentStep / (totalSteps - 1)) : 0

    Rectangle {
        x: indicator.inset + indicator.circleSize / 2
        y: indicator.circleSize / 2 - 1.5
        width: indicator.width - 2 * indicator.inset - indicator.circleSize
        height: 3
        radius: 1.5
        color: Theme.progressTrack
        Rectangle {
            height: parent.height
            radius: parent.radius
            color: Theme.blue
            width: parent.width * indicator.progress
            Behavior on width { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
        }
    }

    Repeater {
        model: indicator.totalSteps
        delegate: Item {
            required property int index
            readonly property bool done: index < indicator.currentStep
            readonly property bool current: index === indicator.currentStep
            x: indicator.inset + index * indicator.spacing
            width: indicator.circleSize
            height: indicator.height

            Rectangle {
                width: indicator.circleSize
                height: indicator.circleSize
                radius: width / 2
                color: parent.done || parent.current ? Theme.blue : Theme.windowBackground
                border.width: 2
                border.color: index <= indicator.currentStep ? Theme.blue : Theme.pendingOutline
                Symbol {
                    anchors.centerIn: parent
                    visible: parent.parent.done
                    name: "checkmark"
                    color: Theme.white
                    size: 12
                }
                Text {
                    anchors.centerIn: parent
                    visible: !parent.parent.done
                    text: index + 1
                    color: parent.parent.current ? Theme.white : Theme.primary
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                y: indicator.circleSize + 8
                text: indicator.labels[index] || ""
                color: index <= indicator.currentStep ? Theme.primary : Theme.secondary
                font.pixelSize: Theme.caption2
            }
        }
    }
}
