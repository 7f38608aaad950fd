import QtQuick
import Velto.Ui
import QtQuick.Layouts

// One permission in the wizard: its verdict, what it is for, and a way to the settings.
Rectangle {
    id: card
    property string title
    property string description
    property bool required: true
    // "granted", "denied", "error" or "unknown".
    property string state: "unknown"
    property string detail
    signal openSettings()

    readonly property bool granted: state === "granted"
    readonly property bool failed: state === "denied" || state === "error"
    readonly property color stateColor: granted ? Theme.blue : failed ? Theme.red : Theme.secondary

    implicitHeight: content.implicitHeight + 32
    radius: 12
    color: "transparent"
    border.width: 2
    border.color: granted ? Theme.grantedOutline : failed ? Theme.deniedOutline : Theme.pendingOutline

    Accessible.role: Accessible.Grouping
    Accessible.name: title + ": " + statusWord.text

    ColumnLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 6

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            Text {
                text: card.title
                color: Theme.primary
                font.pixelSize: Theme.headline
                font.bold: true
            }
            Rectangle {
                visible: !card.required && !card.granted
                implicitWidth: optionalText.implicitWidth + 14
                implicitHeight: optionalText.implicitHeight + 4
                radius: height / 2
                color: Theme.optionalCapsule
                Text {
                    id: optionalText
                    anchors.centerIn: parent
                    text: "Optional"
                    color: Theme.primary
                    font.pixelSize: Theme.caption
                }
            }
            Item { Layout.fillWidth: true }
            RowLayout {
                spacing: 5
                Symbol {
                    name: card.granted ? "checkmark-circle-fill"
                        : card.state === "denied" ? "xmark-circle-fill"
                        : card.state === "error" ? "exclamation-triangle-fill" : "question-circle"
                    color: card.stateColor
                    size: 14
                }
                Text {
                    id: statusWord
                    objectName: card.objectName + "Status"
                    text: card.granted ? "Granted" : card.state === "denied" ? "Denied"
                        : card.state === "error" ? "Error" : "Unknown"
                    color: card.stateColor
                    font.pixelSize: Theme.callout
                    font.bold: true
                }
            }
        }
        Text {
            text: card.description
            color: Theme.primary
            font.pixelSize: Theme.body
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        Text {
            visible: card.detail.length > 0 && !card.granted
            text: card.detail
            color: Theme.secondary
            font.pixelSize: Theme.caption
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        ActionButton {
            objectName: card.objectName + "Settings"
            visible: card.failed
            text: "Open System Settings"
            Accessible.name: "Open System Settings for " + card.title
            onClicked: card.openSettings()
            Layout.topMargin: 4
        }
    }
}
