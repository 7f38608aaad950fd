import QtQuick
import QtQuick.Layouts
import Velto.Ui

// The application icon.
Image {
    property int size: 64

    // An Image's implicit size is the picture's; layouts must use the requested one.
    Layout.preferredWidth: size
    Layout.preferredHeight: size
    width: size
    height: size
    sourceSize: Qt.size(size * 2, size * 2)
    source: "icons/velto.svg"
    smooth: true
    Accessible.role: Accessible.Graphic
    Accessible.name: "Velto"
}
