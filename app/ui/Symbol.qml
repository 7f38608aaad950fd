import QtQuick
import QtQuick.Layouts
import Velto.Ui

// One of the module's symbols, drawn in one colour.
Image {
    property string name
    property color color: Theme.primary
    property int size: 16

    // An Image's implicit size is the picture's; layouts must use the requested one.
    Layout.preferredWidth: size
    Layout.preferredHeight: size
    width: size
    height: size
    sourceSize: Qt.size(size * 2, size * 2)
    source: name.length > 0 ? Theme.icon(name, color) : ""
    fillMode: Image.PreserveAspectFit
    smooth: true
    Accessible.ignored: true
}
