import QtQuick
import QtQuick.Controls
import Velto.Ui

// A vertical scroll bar drawn in the theme's colours, so it stays visible on a dark window
// whatever the style's palette roles say.
ScrollBar {
    id: bar
    contentItem: Rectangle {
        implicitWidth: 8
        implicitHeight: 8
        radius: width / 2
        color: Theme.tint(Theme.primary, bar.pressed ? 0.5 : 0.3)
        opacity: bar.policy === ScrollBar.AlwaysOn || bar.size < 1.0 ? 1 : 0
    }
}
