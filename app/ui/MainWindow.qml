import QtQuick
import Velto.Ui
import QtQuick.Controls

// The one main window. Closing it hides it; the relay keeps running in the tray.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Velto"
    minimumWidth: 800
    minimumHeight: 600
    width: 1200
    height: 800
    visible: true
    color: Theme.windowBackground

    ContentView {
        anchors.fill: parent
    }
}
