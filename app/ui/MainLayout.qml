import QtQuick
import Velto.Ui
import QtQuick.Controls
import QtQuick.Layouts

// The dashboard: header with the connection pill, the tab bar, the current tab, the version.
Item {
    id: layout
    objectName: "mainLayout"

    // "status", "logs" or "settings".
    property string currentTab: "status"
    // Tabs are built the first time they are shown and kept afterwards.
    property bool logsVisited: false
    property bool settingsVisited: false
    onCurrentTabChanged: {
        if (currentTab === "logs") logsVisited = true
        if (currentTab === "settings") settingsVisited = true
    }
    readonly property var tabs: [
        { key: "status", title: "Status", icon: "chart-bar" },
        { key: "logs", title: "Logs", icon: "doc-text" },
        { key: "settings", title: "Settings", icon: "gear" }
    ]

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 8
            AppIcon { size: 24 }
            Text {
                text: "Velto"
                color: Theme.primary
                font.pixelSize: Theme.headline
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            ConnectionPill {}
        }

        Divider {}

        RowLayout {
            objectName: "tabBar"
            Layout.fillWidth: true
            spacing: 0
            Repeater {
                model: layout.tabs
                delegate: AbstractButton {
                    id: tabButton
                    required property var modelData
                    readonly property bool selected: layout.currentTab === modelData.key
                    readonly property color tint: selected ? Theme.blue : Theme.secondary

                    objectName: "tab_" + modelData.key
                    text: modelData.title
                    focusPolicy: Qt.StrongFocus
                    checkable: false
                    Accessible.role: Accessible.PageTab
                    Accessible.name: modelData.title
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    onClicked: layout.currentTab = modelData.key

                    leftPadding: 16
                    rightPadding: 16
                    topPadding: 8
                    bottomPadding: 10

                    contentItem: RowLayout {
                        spacing: 6
                        Symbol { name: tabButton.modelData.icon; color: tabButton.tint; size: 14 }
                        Text {
                            text: tabButton.modelData.title
                            color: tabButton.tint
                            font.pixelSize: Theme.callout
                            font.weight: tabButton.selected ? Font.DemiBold : Font.Normal
                        }
                    }
                    background: Item {
                        Rectangle {
                            anchors.fill: parent
                            anchors.margins: 2
                            radius: 4
                            color: "transparent"
                            border.width: tabButton.visualFocus ? 2 : 0
                            border.color: Theme.tint(Theme.blue, 0.7)
                        }
                        Rectangle {
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            height: 2
                            color: tabButton.selected ? Theme.blue : "transparent"
                        }
                    }
                }
            }
            Item { Layout.fillWidth: true }
        }

        Divider {}

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: layout.tabs.findIndex(t => t.key === layout.currentTab)
            Loader {
                objectName: "statusTabLoader"
                active: true
                sourceComponent: StatusTab {}
            }
            Loader {
                objectName: "logsTabLoader"
                active: layout.logsVisited
                sourceComponent: LogsTab {}
            }
            Loader {
                objectName: "settingsTabLoader"
                active: layout.settingsVisited
                sourceComponent: SettingsTab {}
            }
        }

        Divider {}

        Text {
            objectName: "versionFooter"
            Layout.leftMargin: 16
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            text: App.versionText
            color: Theme.tertiary
            font.pixelSize: Theme.caption2
        }
    }
}
