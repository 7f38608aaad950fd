import QtQuick
import Velto.Ui

// The application icon.
Image {
    property int size: 64

    width: size
    height: size
    sourceSize: Qt.size(size * 2, size * 2)
    source: "icons/velto.svg"
    smooth: true
    Accessible.role: Accessible.Graphic
    Accessible.name: "Velto"
}
