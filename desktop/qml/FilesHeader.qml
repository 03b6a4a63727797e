// The files pane's header: the title and the sync badge, the search box, "Cartella", "Carica" and
// the account menu's button. Narrower than its natural width (down to the window's minimum), it
// gives way rather than pushing controls out of sight: the title elides, the search box
// shrinks, and the sync badge and "Cartella" keep only their symbols.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

RowLayout {
    id: header
    // search is the text of the search box; clearSearch() empties it.
    readonly property alias search: searchField.text
    function clearSearch() { searchField.clear() }
    // title names the place shown; folderActions shows "Cartella" and "Carica", which act on the
    // folder shown (only "I miei file" shows one).
    property string title: "I miei file"
    property bool folderActions: true
    // compact: the header is narrower than all its controls at their natural sizes.
    readonly property bool compact: width > 0 && width < naturalWidth
    readonly property real naturalWidth: titleMetrics.width + badge.fullWidth + searchBox.naturalWidth
                                         + (folderActions ? newFolderButton.fullWidth + uploadButton.implicitWidth
                                                            + 2 * spacing : 0)
                                         + accountButton.implicitWidth + 4 * spacing

    signal newFolderClicked()
    signal uploadClicked()
    // accountMenuClicked carries the button the account menu opens below.
    signal accountMenuClicked(Item button)

    Layout.leftMargin: 18
    Layout.rightMargin: 18
    Layout.topMargin: 13
    Layout.bottomMargin: 13
    spacing: 12

    TextMetrics { id: titleMetrics; text: title.text; font: title.font }

    Text {
        id: title
        objectName: "paneTitle"
        Layout.fillWidth: true
        Layout.minimumWidth: 48
        Layout.maximumWidth: Math.ceil(titleMetrics.width) + 1
        text: header.title
        font: Kelvo.display(22, Font.Bold)
        color: Kelvo.navy
        elide: Text.ElideRight
        maximumLineCount: 1
    }
    SyncBadge {
        id: badge
        compact: header.compact
    }
    Item { Layout.fillWidth: true }

    Rectangle {
        id: searchBox
        objectName: "searchBox"
        readonly property real naturalWidth: searchSymbol.implicitWidth + searchRow.spacing + searchField.implicitWidth + 24
        Layout.fillWidth: true
        Layout.minimumWidth: 96
        Layout.maximumWidth: naturalWidth
        implicitWidth: naturalWidth
        implicitHeight: searchRow.implicitHeight + 12
        radius: height / 2
        color: Kelvo.surface
        border.color: searchField.activeFocus ? Kelvo.blueLight : Kelvo.border
        border.width: 1
        Row {
            id: searchRow
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            SymbolIcon {
                id: searchSymbol
                anchors.verticalCenter: parent.verticalCenter
                symbol: "magnifyingglass"
                color: Kelvo.textMuted
                size: 13
            }
            TextField {
                id: searchField
                objectName: "searchField"
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: 140
                width: Math.min(140, searchBox.width - 24 - searchSymbol.width - searchRow.spacing)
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
        id: newFolderButton
        objectName: "newFolderButton"
        symbol: "folder.badge.plus"
        text: "Cartella"
        visible: header.folderActions
        iconOnly: header.compact
        leftPadding: iconOnly ? 12 : 16
        rightPadding: iconOnly ? 12 : 16
        ToolTip.visible: iconOnly && hovered
        ToolTip.text: "Nuova cartella"
        ToolTip.delay: 500
        onClicked: header.newFolderClicked()
    }
    PillButtonStyle {
        id: uploadButton
        objectName: "uploadButton"
        symbol: "plus"
        text: "Carica"
        visible: header.folderActions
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
        Accessible.name: "Account"
        contentItem: SymbolIcon {
            symbol: "ellipsis.circle"
            color: accountButton.hovered ? Kelvo.blue : Kelvo.textSecondary
            size: 22
            fillMode: Image.Pad
        }
        onClicked: header.accountMenuClicked(accountButton)
    }
}
