import QtQuick
import Velto.Ui
import QtQuick.Layouts

// The switch-success sheet's content.
Item {
    id: view
    objectName: "relaySwitchSuccessView"
    signal dismiss()

    implicitWidth: 520
    implicitHeight: 400

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 480)
        spacing: 24
        SuccessMessage { Layout.alignment: Qt.AlignHCenter }
        ActionButton {
            objectName: "relaySwitchGotIt"
            text: "Got it"
            prominent: true
            Layout.alignment: Qt.AlignHCenter
            onClicked: view.dismiss()
            Component.onCompleted: forceActiveFocus()
        }
    }
}
