import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velto.Ui

// The Status tab: quick actions, connection status, relay details and today's figures. The rules
// live in StatusTabModel; this file only lays them out.
Item {
    id: tab
    objectName: "statusTab"

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    readonly property StatusTabModel model: StatusTabModel {
        appState: App.appState
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true
        ScrollBar.vertical: ThemedScrollBar {
            parent: scroll
            x: scroll.width - width
            height: scroll.availableHeight
        }

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 20

            // Quick Actions
            ColumnLayout {
                objectName: "quickActions"
                visible: !tab.model.isAwaitingSetup
                Layout.topMargin: 20
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                spacing: 10

                SectionTitle { text: "Quick Actions" }

                MessageLine {
                    objectName: "controlError"
                    visible: tab.model.controlError.length > 0
                    symbol: "exclamation-triangle-fill"
                    text: tab.model.controlError
                    tint: Theme.red
                }
                MessageLine {
                    objectName: "syncContactsError"
                    visible: tab.model.syncContactsError.length > 0
                    symbol: "exclamation-triangle-fill"
                    text: tab.model.syncContactsError
                    tint: Theme.orange
                }
                MessageLine {
                    objectName: "errorDiagnostic"
                    visible: tab.model.isError && tab.model.errorDiagnostic.length > 0
                    symbol: "xmark-circle-fill"
                    text: tab.model.errorDiagnostic
                    tint: Theme.red
                }

                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    ActionButton {
                        objectName: "startButton"
                        text: "Start"
                        symbol: "play-fill"
                        prominent: true
                        // Prominent, tinted green rather than the usual blue.
                        background: Rectangle {
                            implicitHeight: 30
                            radius: 7
                            color: !parent.enabled ? Theme.quaternaryFill
                                   : parent.down ? Qt.darker(Theme.green, 1.15) : Theme.green
                            border.width: parent.visualFocus ? 2 : 0
                            border.color: Theme.tint(Theme.blue, 0.7)
                        }
                        busy: tab.model.isStarting
                        enabled: tab.model.canStart
                        onClicked: tab.model.start()
                    }
                    ActionButton {
                        objectName: "stopButton"
                        text: "Stop"
                        busy: tab.model.isStopping
                        enabled: tab.model.canStop
                        onClicked: tab.model.stop()
                    }
                    ActionButton {
                        objectName: "restartButton"
                        text: "Restart"
                        busy: tab.model.isRestarting
                        enabled: tab.model.canRestart
                        onClicked: tab.model.restart()
                    }
                    ActionButton {
                        objectName: "syncContactsButton"
                        text: "Sync Contacts"
                        symbol: "person-badge-plus"
                        busy: tab.model.isSyncingContacts
                        enabled: tab.model.canSyncContacts
                        onClicked: tab.model.syncContacts()
                    }
                }
            }

            // Connection Status
            ColumnLayout {
                objectName: "connectionStatus"
                Layout.topMargin: tab.model.isAwaitingSetup ? 20 : 0
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                spacing: 8

                SectionTitle { text: "Connection Status" }

                MessageLine {
                    objectName: "setupLine"
                    visible: tab.model.isAwaitingSetup
                    symbol: "info-circle"
                    text: "Complete the setup wizard to start the relay."
                    tint: Theme.secondary
                }

                RowLayout {
                    visible: !tab.model.isAwaitingSetup
                    spacing: 8
                    Rectangle {
                        objectName: "statusDot"
                        width: 12
                        height: 12
                        radius: 6
                        color: Theme.named(tab.model.indicatorColor)
                    }
                    Text {
                        objectName: "statusMessage"
                        text: tab.model.statusMessage
                        color: Theme.primary
                        font.pixelSize: Theme.body
                    }
                }

                ColumnLayout {
                    objectName: "recentDiagnostics"
                    visible: !tab.model.isAwaitingSetup && tab.model.recentDiagnostics.length > 0
                    Layout.fillWidth: true
                    spacing: 4
                    Repeater {
                        model: tab.model.recentDiagnostics
                        delegate: RowLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 6
                            Text {
                                text: modelData.time
                                color: Theme.secondary
                                font.pixelSize: Theme.caption2
                                font.family: "monospace"
                            }
                            Rectangle {
                                width: 6
                                height: 6
                                radius: 3
                                color: Theme.named(modelData.color)
                            }
                            Text {
                                text: modelData.message
                                color: Theme.primary
                                font.pixelSize: Theme.caption
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
            }

            // Relay Details
            ColumnLayout {
                objectName: "relayDetails"
                visible: !tab.model.isAwaitingSetup
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                spacing: 10

                SectionTitle { text: "Relay Details" }

                GridLayout {
                    columns: 2
                    rowSpacing: 8
                    columnSpacing: 12
                    Layout.fillWidth: true
                    DetailLabel { text: "Tenant Name" }
                    DetailValue { objectName: "tenantNameValue"; text: tab.model.tenantName }
                    DetailLabel { text: "Relay ID" }
                    DetailValue { objectName: "relayIdValue"; text: tab.model.relayId }
                    DetailLabel { text: "Your Name" }
                    DetailValue { objectName: "relayNameValue"; text: tab.model.relayName }
                    DetailLabel { text: "Last Heartbeat" }
                    DetailValue { objectName: "lastHeartbeatValue"; text: tab.model.lastHeartbeatText }
                    DetailLabel { text: "Backend URL" }
                    DetailValue { objectName: "backendUrlValue"; text: tab.model.backendUrl }
                }

                ColumnLayout {
                    visible: tab.model.manualAccounts.length > 0
                    spacing: 2
                    Text {
                        text: "Manual Accounts"
                        color: Theme.primary
                        font.pixelSize: Theme.callout
                        font.bold: true
                    }
                    Repeater {
                        model: tab.model.manualAccounts
                        delegate: Text {
                            required property string modelData
                            text: modelData
                            color: Theme.primary
                            font.pixelSize: Theme.body
                            font.family: "monospace"
                        }
                    }
                }
            }

            // Today's statistics
            RowLayout {
                objectName: "statistics"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.bottomMargin: 20
                spacing: 12
                StatCard {
                    objectName: "sentCard"
                    title: "Messages Sent Today"
                    value: tab.model.messagesSentToday
                    symbol: "arrow-up-circle"
                }
                StatCard {
                    objectName: "receivedCard"
                    title: "Messages Received Today"
                    value: tab.model.messagesReceivedToday
                    symbol: "arrow-down-circle"
                }
                StatCard {
                    objectName: "uptimeCard"
                    title: "Uptime"
                    value: tab.model.uptimeText
                    symbol: "clock"
                }
            }
        }
    }

    component SectionTitle: Text {
        color: Theme.primary
        font.pixelSize: Theme.headline
        font.bold: true
        Accessible.role: Accessible.Heading
    }

    component MessageLine: RowLayout {
        id: line
        property alias text: label.text
        property alias symbol: icon.name
        property color tint: Theme.primary
        Layout.fillWidth: true
        spacing: 6
        Symbol {
            id: icon
            color: line.tint
            size: 14
            Layout.preferredWidth: size
            Layout.preferredHeight: size
            Layout.alignment: Qt.AlignTop
        }
        Text {
            id: label
            color: line.tint
            font.pixelSize: Theme.callout
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    component DetailLabel: Text {
        color: Theme.secondary
        font.pixelSize: Theme.body
        Layout.preferredWidth: 140
        Layout.minimumWidth: 140
        Layout.maximumWidth: 140
        elide: Text.ElideRight
    }

    component DetailValue: Text {
        color: Theme.primary
        font.pixelSize: Theme.body
        font.family: "monospace"
        elide: Text.ElideMiddle
        maximumLineCount: 1
        Layout.fillWidth: true
        Accessible.name: text
    }

    component StatCard: Rectangle {
        id: card
        property string title
        property string value
        property string symbol
        Layout.fillWidth: true
        Layout.preferredWidth: 1 // equal widths: every card asks for the same share
        implicitHeight: cardColumn.implicitHeight + 28
        radius: 10
        color: Theme.quaternaryFill
        Accessible.role: Accessible.StaticText
        Accessible.name: title + ": " + value
        ColumnLayout {
            id: cardColumn
            anchors.centerIn: parent
            width: parent.width - 16
            spacing: 6
            Symbol {
                name: card.symbol
                color: Theme.blue
                size: 22
                Layout.preferredWidth: size
                Layout.preferredHeight: size
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                text: card.value
                color: Theme.primary
                font.pixelSize: Theme.title2
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            Text {
                text: card.title
                color: Theme.secondary
                font.pixelSize: Theme.caption
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
        }
    }
}
