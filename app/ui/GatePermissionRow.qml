import QtQuick
import Velto.Ui
import QtQuick.Layouts

// One missing permission on the gate: status dot, title, description and the settings button.
ColumnLayout {
    id: row
    property string title
    property string description
    // "granted", "denied", "error" or "unknown".
    property string state: "unknown"
    signal openSettings()

    spacing: 12
    Layout.maximumWidth: 440

    RowLayout {
        spacing: 10
        Rectangle {
            width: 10
            height: 10
            radius: 5
            color: Theme.permissionDot(row.state)
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 4
        }
        ColumnLayout {
            spacing: 4
            Text {
                text: row.title
                color: Theme.primary
                font.pixelSize: Theme.headline
                font.bold: true
            }
            Text {
                text: row.description
                color: Theme.secondary
                font.pixelSize: Theme.body
                wrapMode: Text.WordWrap
                Layout.maximumWidth: 440
                Layout.preferredWidth: 420
            }
        }
    }
    ActionButton {
        visible: row.state !== "granted"
        text: "Open System Settings"
        symbol: "gear"
        prominent: true
        minimumLabelWidth: 200
        Accessible.name: "Open System Settings for " + row.title
        onClicked: row.openSettings()
        Layout.leftMargin: 20
    }
}
