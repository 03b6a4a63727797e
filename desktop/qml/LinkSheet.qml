// The sheet that shows a share link just made: its file, the link, its expiry, and "Copia".
// Return closes it; closing it clears the Store's link (the files pane does that).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

BrandSheet {
    id: sheet
    objectName: "linkSheetView"
    // link is the CreatedLink shown.
    property var link
    readonly property var shown: link
    property bool copied: false

    width: 430
    padding: 28

    onOpened: closeButton.forceActiveFocus()

    contentItem: ColumnLayout {
        spacing: 16
        focus: true
        Keys.onReturnPressed: sheet.close()
        Keys.onEnterPressed: sheet.close()

        Rectangle {  // the link in a filled circle
            objectName: "linkBadge"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 44
            implicitHeight: 44
            radius: width / 2
            color: Kelvo.blue
            SymbolIcon {
                anchors.centerIn: parent
                symbol: "link"
                color: "white"
                size: 24
            }
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Link pronto"
            font: Kelvo.display(19, Font.Bold)
            color: Kelvo.navy
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: sheet.availableWidth
            text: sheet.shown ? sheet.shown.name : ""
            font: Kelvo.ui(13)
            color: Kelvo.textSecondary
            elide: Text.ElideMiddle
            maximumLineCount: 1
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: sheet.availableWidth
            implicitWidth: url.implicitWidth + 32
            implicitHeight: url.implicitHeight + 20
            radius: 12
            color: Kelvo.chipBlue
            TextEdit {
                id: url
                objectName: "linkUrl"
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width - 32)
                text: sheet.shown ? sheet.shown.url : ""
                readOnly: true
                selectByMouse: true
                selectionColor: Kelvo.blueLight
                // Lines break where an address may (after a "/"), never inside a name or the
                // link's code, unless a part is wider than the whole box.
                wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                horizontalAlignment: TextEdit.AlignHCenter
                font.family: "monospace"
                font.pointSize: Kelvo.ui(14).pointSize
                font.weight: Font.DemiBold
                color: Kelvo.navy
            }
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: sheet.shown ? SheetRules.expiryLine(sheet.shown.expiresAt) : ""
            font: Kelvo.ui(12)
            color: Kelvo.textMuted
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            spacing: 10
            SecondaryPillStyle {
                objectName: "copyLinkButton"
                symbol: sheet.copied ? "" : "link"
                text: SheetRules.copyLabel(sheet.copied)
                onClicked: {
                    Store.copyToClipboard(sheet.shown.url)
                    sheet.copied = true
                }
            }
            PillButtonStyle {
                id: closeButton
                objectName: "closeLinkSheet"
                text: "Chiudi"
                onClicked: sheet.close()
            }
        }
    }
}
