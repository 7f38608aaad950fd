import QtQuick
import Velto.Ui
import QtQuick.Controls
import QtQuick.Layouts

// The relay's stage as a dot and a word; hovering shows the newest diagnostic.
Rectangle {
    id: pill
    objectName: "connectionPill"

    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 8
    radius: height / 2
    color: Theme.quaternaryFill

    Accessible.role: Accessible.StaticText
    Accessible.name: App.status.stageLabel
    Accessible.description: App.status.pillHelp

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Rectangle {
            width: 8
            height: 8
            radius: 4
            color: Theme.named(App.status.pillColor)
        }
        Text {
            objectName: "connectionPillLabel"
            text: App.status.stageLabel
            color: Theme.primary
            font.pixelSize: Theme.caption
        }
    }

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 500
    ToolTip.text: App.status.pillHelp
}
