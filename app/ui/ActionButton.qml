import QtQuick
import Velto.Ui
import QtQuick.Controls
import QtQuick.Layouts

// A push button with an optional symbol, a prominent (filled blue) variant and a spinner state.
// Reachable with Tab; Space, Return and Enter press it.
Button {
    id: control

    property string symbol
    property bool symbolAfter: false
    property bool prominent: false
    property bool destructive: false
    property bool busy: false
    property int minimumLabelWidth: 0

    readonly property color labelColor: !enabled ? Theme.tertiary
                                        : prominent ? Theme.accentText
                                        : destructive ? Theme.red : Theme.primary

    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    leftPadding: 14
    rightPadding: 14
    topPadding: 6
    bottomPadding: 6

    contentItem: RowLayout {
        spacing: 6
        BusyIndicator {
            visible: control.busy
            running: control.busy
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
        }
        Symbol {
            visible: !control.busy && control.symbol.length > 0 && !control.symbolAfter
            name: control.symbol
            color: control.labelColor
            size: 14
        }
        // Left out for a symbol-only button, which then keeps its symbol centred.
        Text {
            visible: control.text.length > 0
            text: control.text
            color: control.labelColor
            font.pixelSize: Theme.body
            font.weight: control.prominent ? Font.DemiBold : Font.Normal
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Layout.minimumWidth: Math.max(0, control.minimumLabelWidth - 40)
        }
        Symbol {
            visible: !control.busy && control.symbol.length > 0 && control.symbolAfter
            name: control.symbol
            color: control.labelColor
            size: 14
        }
    }

    background: Rectangle {
        implicitHeight: 30
        radius: 7
        color: control.prominent
               ? (control.enabled ? (control.down ? Qt.darker(Theme.blue, 1.15) : Theme.blue) : Theme.quaternaryFill)
               : (control.down ? Theme.divider : Theme.controlBackground)
        border.width: control.visualFocus ? 2 : (control.prominent ? 0 : 1)
        border.color: control.visualFocus ? Theme.tint(Theme.blue, 0.7) : Theme.divider
    }
}
