import QtQuick
import Velto.Ui
import QtQuick.Layouts

// Back and Next under the wizard's steps.
Item {
    id: nav
    objectName: "wizardNavigation"
    property bool canGoBack: false
    property bool canGoNext: false
    property string nextLabel
    property bool isLoading: false
    signal back()
    signal next()

    implicitHeight: row.implicitHeight + 32

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 16
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        ActionButton {
            objectName: "wizardBack"
            visible: nav.canGoBack
            text: "Back"
            symbol: "arrow-left"
            onClicked: nav.back()
        }
        Item { Layout.fillWidth: true }
        ActionButton {
            objectName: "wizardNext"
            text: nav.isLoading ? "Loading..." : nav.nextLabel
            symbol: "arrow-right"
            symbolAfter: true
            busy: nav.isLoading
            prominent: true
            enabled: nav.canGoNext && !nav.isLoading
            onClicked: nav.next()
        }
    }
}
