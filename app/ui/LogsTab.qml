import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Velto.Ui

// The Logs tab: level chips with counts, search, totals, auto-scroll, a confirmed clear, saving
// the shown entries, and the list itself (built lazily: only the rows in view exist).
Item {
    id: tab
    objectName: "logsTab"

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    readonly property LogsTabModel model: LogsTabModel {
        logBuffer: App.logBuffer
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Controls bar
        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                spacing: 4
                // A plain Row places the chips: a layout once left them stacked on top of each other.
                Row {
                    spacing: 4
                    // The five chips are made once; a new entry changes only what they show.
                    Repeater {
                        model: tab.model.chipFilters
                        delegate: AbstractButton {
                            id: chip
                            required property int index
                            readonly property var modelData: tab.model.chips[index]
                            readonly property color tint: modelData.selected ? Theme.blue : Theme.secondary
                            objectName: "chip_" + modelData.text
                            focusPolicy: Qt.StrongFocus
                            Accessible.role: Accessible.RadioButton
                            Accessible.name: modelData.count < 0 ? modelData.text
                                                                 : modelData.text + ", " + modelData.count
                            Accessible.checked: modelData.selected
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                            onClicked: tab.model.levelFilter = modelData.filter
                            leftPadding: 8
                            rightPadding: 8
                            topPadding: 4
                            bottomPadding: 4
                            contentItem: Row {
                                spacing: 3
                                Text {
                                    text: chip.modelData.text
                                    color: chip.tint
                                    font.pixelSize: Theme.caption
                                    font.weight: chip.modelData.selected ? Font.DemiBold : Font.Normal
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Text {
                                    objectName: "chipCount_" + chip.modelData.text
                                    visible: chip.modelData.count >= 0
                                    text: "(" + chip.modelData.count + ")"
                                    color: chip.tint
                                    font.pixelSize: Theme.caption2
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                            }
                            background: Rectangle {
                                radius: 6
                                color: chip.modelData.selected ? Theme.selectedTabFill : "transparent"
                                border.width: chip.visualFocus ? 2 : 0
                                border.color: Theme.tint(Theme.blue, 0.7)
                            }
                        }
                    }
                }
                Item { Layout.fillWidth: true }
                ActionButton {
                    objectName: "exportButton"
                    text: "Export…"
                    symbol: "square-arrow-up"
                    enabled: tab.model.showingCount > 0
                    onClicked: exportDialog.open()
                }
                ActionButton {
                    objectName: "clearButton"
                    symbol: "trash"
                    Accessible.name: "Clear logs"
                    ToolTip.visible: hovered
                    ToolTip.text: "Clear logs"
                    enabled: tab.model.canClear
                    onClicked: tab.model.requestClear()
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Symbol {
                    name: "magnifyingglass"
                    color: Theme.secondary
                    size: 14
                    Layout.preferredWidth: size
                    Layout.preferredHeight: size
                }
                TextField {
                    id: searchField
                    objectName: "searchField"
                    Layout.fillWidth: true
                    placeholderText: "Search logs..."
                    placeholderTextColor: Theme.tertiary
                    color: Theme.primary
                    font.pixelSize: Theme.body
                    Accessible.name: "Search logs"
                    onTextChanged: tab.model.searchQuery = text
                    background: Rectangle {
                        implicitHeight: 26
                        radius: 5
                        color: Theme.controlBackground
                        border.width: searchField.activeFocus ? 2 : 1
                        border.color: searchField.activeFocus ? Theme.tint(Theme.blue, 0.7) : Theme.divider
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Text {
                    objectName: "totalText"
                    text: "Total: " + tab.model.totalCount
                    color: Theme.secondary
                    font.pixelSize: Theme.caption2
                }
                Text {
                    objectName: "showingText"
                    text: "Showing: " + tab.model.showingCount
                    color: Theme.secondary
                    font.pixelSize: Theme.caption2
                }
                Item { Layout.fillWidth: true }
                AbstractButton {
                    id: autoScrollToggle
                    objectName: "autoScrollToggle"
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.CheckBox
                    Accessible.name: "Auto-scroll"
                    Accessible.checked: tab.model.autoScroll
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    onClicked: tab.model.toggleAutoScroll()
                    padding: 2
                    contentItem: Row {
                        spacing: 4
                        Rectangle {
                            width: 6
                            height: 6
                            radius: 3
                            color: tab.model.autoScroll ? Theme.green : Theme.gray
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            text: "Auto-scroll"
                            color: Theme.secondary
                            font.pixelSize: Theme.caption2
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    background: Rectangle {
                        radius: 4
                        color: "transparent"
                        border.width: autoScrollToggle.visualFocus ? 2 : 0
                        border.color: Theme.tint(Theme.blue, 0.7)
                    }
                }
            }

            Text {
                objectName: "exportError"
                visible: tab.model.exportError.length > 0
                text: tab.model.exportError
                color: Theme.red
                font.pixelSize: Theme.caption
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        Divider {}

        Rectangle {
            objectName: "clearConfirmBar"
            visible: tab.model.showClearConfirm
            Layout.fillWidth: true
            implicitHeight: confirmRow.implicitHeight + 16
            color: Theme.errorBoxFill
            RowLayout {
                id: confirmRow
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 8
                Text {
                    text: "Clear all logs?"
                    color: Theme.primary
                    font.pixelSize: Theme.callout
                }
                Item { Layout.fillWidth: true }
                ActionButton {
                    objectName: "cancelClearButton"
                    text: "Cancel"
                    onClicked: tab.model.cancelClear()
                }
                ActionButton {
                    id: confirmClear
                    objectName: "confirmClearButton"
                    text: "Clear"
                    prominent: true
                    onClicked: tab.model.confirmClear()
                    background: Rectangle {
                        implicitHeight: 30
                        radius: 7
                        color: confirmClear.down ? Qt.darker(Theme.red, 1.15) : Theme.red
                        border.width: confirmClear.visualFocus ? 2 : 0
                        border.color: Theme.tint(Theme.blue, 0.7)
                    }
                }
            }
        }

        ListView {
            id: list
            objectName: "logList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: tab.model
            boundsBehavior: Flickable.StopAtBounds
            Accessible.role: Accessible.List
            Accessible.name: "Log entries"
            ScrollBar.vertical: ThemedScrollBar {}

            // Rows leave and come back by the run as the search changes: a row that goes keeps
            // its items for the next one that comes, which then only takes new texts.
            reuseItems: true
            readonly property color oddRowFill: Theme.tint(Theme.secondary, 0.08)
            readonly property color evenRowFill: "transparent"

            // Plain positions rather than layouts, plain text rather than rich-text detection:
            // a row is built or refilled for every match a keystroke brings into view.
            delegate: Rectangle {
                id: row
                // The row's model item, read for its position only when painting: a required
                // index property would be rewritten on every row below each run of a change.
                required property var model
                required property string time
                required property string level
                required property string levelColor
                required property string source
                required property string message
                required property string context

                readonly property real messageX: 12 + 90 + 8 + 40 + 8 + 60 + 8

                width: ListView.view.width
                height: Math.max(timeText.implicitHeight, messageText.implicitHeight
                                 + (contextText.visible ? 1 + contextText.implicitHeight : 0)) + 8
                // Painted by position when the row is made or reused and once after each change
                // of the rows: a binding on the index would run for every shown row at each run
                // of a new search's insertions and removals, which renumbers all rows below it.
                function paint() { color = model.index % 2 === 1 ? list.oddRowFill : list.evenRowFill }
                Component.onCompleted: paint()
                ListView.onReused: paint()

                Text {
                    id: timeText
                    x: 12
                    y: 4
                    width: 90
                    text: row.time
                    textFormat: Text.PlainText
                    color: Theme.secondary
                    font.pixelSize: Theme.caption2
                    font.family: "monospace"
                }
                Text {
                    x: 12 + 90 + 8
                    y: 4
                    width: 40
                    text: row.level
                    textFormat: Text.PlainText
                    color: Theme.named(row.levelColor)
                    font.pixelSize: Theme.caption2
                    font.family: "monospace"
                    font.bold: true
                }
                // Kept when empty, so messages line up whether or not a row has a source.
                Text {
                    x: 12 + 90 + 8 + 40 + 8
                    y: 4
                    width: 60
                    text: row.source
                    textFormat: Text.PlainText
                    color: Theme.secondary
                    font.pixelSize: Theme.caption2
                    font.family: "monospace"
                    elide: Text.ElideRight
                }
                Text {
                    id: messageText
                    x: row.messageX
                    y: 4
                    width: Math.max(0, row.width - row.messageX - 12)
                    text: row.message
                    textFormat: Text.PlainText
                    color: Theme.primary
                    font.pixelSize: Theme.caption
                    font.family: "monospace"
                    wrapMode: Text.Wrap
                }
                Text {
                    id: contextText
                    x: row.messageX
                    y: messageText.y + messageText.implicitHeight + 1
                    width: messageText.width
                    visible: row.context.length > 0
                    text: row.context
                    textFormat: Text.PlainText
                    color: Theme.tertiary
                    font.pixelSize: Theme.caption2
                    font.family: "monospace"
                    wrapMode: Text.Wrap
                }
            }

            NumberAnimation {
                id: scrollAnimation
                target: list
                property: "contentY"
                duration: 200
                easing.type: Easing.OutQuad
                onFinished: list.positionViewAtEnd()
            }

            function followEnd() {
                if (count === 0)
                    return
                forceLayout()
                const end = Math.max(originY, originY + contentHeight - height)
                if (Math.abs(contentY - end) < 1)
                    return
                scrollAnimation.stop()
                scrollAnimation.to = end
                scrollAnimation.start()
            }

            Component.onCompleted: positionViewAtEnd()
        }
    }

    Connections {
        target: tab.model
        function onScrollToEndRequested() { list.followEnd() }
        function onRowsSettled() {
            const rows = list.contentItem.children
            for (let i = 0; i < rows.length; ++i) {
                if (rows[i].paint)
                    rows[i].paint()
            }
        }
    }

    FileDialog {
        id: exportDialog
        title: "Export Logs"
        fileMode: FileDialog.SaveFile
        nameFilters: ["Text files (*.txt)", "All files (*)"]
        onAccepted: tab.model.exportShown(selectedFile.toString())
    }
}
