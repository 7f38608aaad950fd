import QtQuick
import Velto.Ui
import QtQuick.Layouts

// "Your Mac is connected" with what to do next; shared by the wizard and the switch sheet.
ColumnLayout {
    spacing: 24

    Symbol {
        name: "checkmark-circle-fill"
        color: Theme.green
        size: 64
        Layout.alignment: Qt.AlignHCenter
    }
    Text {
        objectName: "successTitle"
        text: "Your Mac is connected"
        color: Theme.primary
        font.pixelSize: Theme.largeTitle
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        Layout.alignment: Qt.AlignHCenter
    }
    ColumnLayout {
        spacing: 8
        Layout.alignment: Qt.AlignHCenter
        Text {
            text: "Switch back to your browser to finish setup."
            color: Theme.primary
            font.pixelSize: Theme.title3
            horizontalAlignment: Text.AlignHCenter
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            text: "Leave Velto running — it needs to stay open to relay your messages. You can minimize this window but don't quit the app."
            color: Theme.secondary
            font.pixelSize: Theme.callout
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            Layout.maximumWidth: 480
            Layout.preferredWidth: 480
            Layout.alignment: Qt.AlignHCenter
        }
    }
}
