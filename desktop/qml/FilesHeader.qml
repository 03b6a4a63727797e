// The files pane's header: the title and the sync badge, the search box, "Cartella", "Carica" and
// the account menu's button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

RowLayout {
    id: header
    // search is the text of the search box.
    readonly property alias search: searchField.text

    signal newFolderClicked()
    signal uploadClicked()
    // accountMenuClicked carries the button the account menu opens below.
    signal accountMenuClicked(Item button)

    Layout.leftMargin: 18
    Layout.rightMargin: 18
    Layout.topMargin: 13
    Layout.bottomMargin: 13
    spacing: 12

    Text {
        text: "I miei file"
        font: Kelvo.display(22, Font.Bold)
        color: Kelvo.navy
    }
    SyncBadge {}
    Item { Layout.fillWidth: true }

    Rectangle {
        objectName: "searchBox"
        implicitWidth: searchRow.implicitWidth + 24
        implicitHeight: searchRow.implicitHeight + 12
        radius: height / 2
        color: Kelvo.surface
        border.color: searchField.activeFocus ? Kelvo.blueLight : Kelvo.border
        border.width: 1
        Row {
            id: searchRow
            anchors.centerIn: parent
            spacing: 6
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                symbol: "magnifyingglass"
                color: Kelvo.textMuted
                size: 13
            }
            TextField {
                id: searchField
                objectName: "searchField"
                anchors.verticalCenter: parent.verticalCenter
                width: 140
                padding: 0
                background: null
                placeholderText: "Cerca"
                placeholderTextColor: Kelvo.textMuted
                font: Kelvo.ui(13)
                color: Kelvo.navy
                selectByMouse: true
            }
        }
    }
    SecondaryPillStyle {
        objectName: "newFolderButton"
        symbol: "folder.badge.plus"
        text: "Cartella"
        onClicked: header.newFolderClicked()
    }
    PillButtonStyle {
        objectName: "uploadButton"
        symbol: "plus"
        text: "Carica"
        backgroundColor: Kelvo.blue
        foregroundColor: "white"
        onClicked: header.uploadClicked()
    }
    AbstractButton {
        id: accountButton
        objectName: "accountMenuButton"
        implicitWidth: 28
        implicitHeight: 28
        hoverEnabled: true
        contentItem: SymbolIcon {
            symbol: "ellipsis.circle"
            color: accountButton.hovered ? Kelvo.blue : Kelvo.textSecondary
            size: 22
            fillMode: Image.Pad
        }
        onClicked: header.accountMenuClicked(accountButton)
    }
}
