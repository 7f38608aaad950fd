import QtQuick
import Velto.Ui

Item { objectName: "settingsTab" }
