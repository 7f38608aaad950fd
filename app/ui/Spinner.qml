import QtQuick
import Velto.Ui
import QtQuick.Controls
import QtQuick.Layouts

// A centred spinner with a line of text under it, filling its parent.
Item {
    property alias text: label.text

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12
        BusyIndicator {
            running: parent.visible
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            id: label
            color: Theme.secondary
            font.pixelSize: Theme.body
            Layout.alignment: Qt.AlignHCenter
        }
    }
}
