import QtQuick
import Velto.Ui
import QtQuick.Layouts

// A label and its value in the completion summary.
RowLayout {
    property string label
    property string value
    property string valueName
    property bool monospace: false
    spacing: 0
    Text {
        text: parent.label
        color: Theme.secondary
        font.pixelSize: Theme.body
        Layout.preferredWidth: 120
    }
    Text {
        objectName: parent.valueName
        text: parent.value
        color: Theme.primary
        font.pixelSize: Theme.body
        font.family: parent.monospace ? "monospace" : Qt.application.font.family
        elide: Text.ElideRight
        Layout.fillWidth: true
    }
}
