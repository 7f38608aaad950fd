import QtQuick
import Velto.Ui

Item { objectName: "statusTab" }
