import QtQuick
import Velto.Ui
import QtQuick.Layouts

// A permission's tick or cross and its short name.
RowLayout {
    property string label
    property bool granted: false
    spacing: 4
    Accessible.role: Accessible.StaticText
    Accessible.name: label + (granted ? " granted" : " not granted")
    Symbol {
        name: parent.granted ? "checkmark-circle-fill" : "xmark-circle-fill"
        color: parent.granted ? Theme.green : Theme.red
        size: 14
    }
    Text {
        text: parent.label
        color: Theme.primary
        font.pixelSize: Theme.body
    }
}
