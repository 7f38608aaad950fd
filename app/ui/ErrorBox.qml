import QtQuick
import Velto.Ui
import QtQuick.Layouts

// A failed registration: what the server said and, when one fits, what to try.
Rectangle {
    id: box
    objectName: "errorBox"
    property string message
    property string hint

    implicitHeight: column.implicitHeight + 28
    radius: 10
    color: Theme.errorBoxFill

    Accessible.role: Accessible.AlertMessage
    Accessible.name: "Registration Failed: " + message

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 14
        spacing: 8
        RowLayout {
            spacing: 6
            Symbol { name: "exclamation-triangle-fill"; color: Theme.red; size: 15 }
            Text {
                text: "Registration Failed"
                color: Theme.red
                font.pixelSize: Theme.headline
                font.bold: true
            }
        }
        Text {
            objectName: "errorMessage"
            text: box.message
            color: Theme.primary
            font.pixelSize: Theme.callout
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        RowLayout {
            visible: box.hint.length > 0
            spacing: 6
            Layout.fillWidth: true
            Symbol { name: "lightbulb-fill"; color: Theme.orange; size: 14; Layout.alignment: Qt.AlignTop }
            Text {
                objectName: "errorHint"
                text: box.hint
                color: Theme.primary
                font.pixelSize: Theme.callout
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }
    }
}
