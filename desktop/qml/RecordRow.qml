// A row of the places that list records rather than folders (the trash, the links, what is
// shared): a symbol, a title with a line below it, two figures and the row's own buttons; a
// secondary click asks for the row's menu where it landed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

Item {
    id: row
    property string symbol
    property color symbolColor: Kelvo.blue
    property string title
    property string subtitle
    // figure and note are the two columns before the buttons (a size, a date, a count).
    property string figure
    property string note
    property color noteColor: Kelvo.textSecondary
    // actions are the buttons at the row's end.
    default property alias actions: actionRow.data
    signal menuRequested(point position)

    implicitHeight: layout.implicitHeight + 18

    Rectangle {
        anchors.fill: parent
        color: Kelvo.chipBlue
        opacity: hover.hovered ? 0.25 : 0
    }
    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        spacing: 12

        SymbolIcon {
            Layout.preferredWidth: 26
            symbol: row.symbol
            color: row.symbolColor
            size: 20
            fillMode: Image.Pad
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Text {
                objectName: "recordTitle"
                Layout.fillWidth: true
                text: row.title
                textFormat: Text.PlainText
                font: Kelvo.ui(14, Font.Medium)
                color: Kelvo.navy
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
            Text {
                visible: row.subtitle.length > 0
                Layout.fillWidth: true
                text: row.subtitle
                textFormat: Text.PlainText
                font: Kelvo.ui(11.5)
                color: Kelvo.textMuted
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
        }
        Text {
            visible: row.figure.length > 0
            Layout.preferredWidth: 76
            horizontalAlignment: Text.AlignRight
            text: row.figure
            font: Kelvo.ui(12.5)
            color: Kelvo.textSecondary
        }
        Text {
            visible: row.note.length > 0
            Layout.minimumWidth: 130
            horizontalAlignment: Text.AlignRight
            text: row.note
            font: Kelvo.ui(12.5)
            color: row.noteColor
            elide: Text.ElideLeft
        }
        Row {
            id: actionRow
            spacing: 8
        }
    }
    Rectangle {  // the row divider, indented past the symbol
        anchors.bottom: parent.bottom
        x: 52
        width: parent.width - 52
        height: 1
        color: Kelvo.borderSoft
    }

    HoverHandler { id: hover }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (eventPoint) => row.menuRequested(eventPoint.position)
    }
}
