import QtQuick
import Velto.Ui
import QtQuick.Layouts

// Before a registration link has arrived: how to get one.
Item {
    id: screen
    objectName: "waitingScreen"
    signal openDashboard()

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 24
        width: Math.min(parent.width - 80, 420)

        AppIcon { size: 64; Layout.alignment: Qt.AlignHCenter }
        Text {
            text: "Connect from Dashboard"
            color: Theme.primary
            font.pixelSize: Theme.title2
            font.bold: true
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            text: "Open your Velto dashboard and click \"Connect Relay\" to link this Mac. The app will set up automatically."
            color: Theme.secondary
            font.pixelSize: Theme.body
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            lineHeight: 1.15
            Layout.preferredWidth: 400
            Layout.maximumWidth: 400
            Layout.alignment: Qt.AlignHCenter
        }
        ActionButton {
            objectName: "openDashboardButton"
            text: "Open Dashboard"
            prominent: true
            onClicked: screen.openDashboard()
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            text: "Waiting for connection..."
            color: Theme.tertiary
            font.pixelSize: Theme.caption
            Layout.alignment: Qt.AlignHCenter
        }
    }
}
