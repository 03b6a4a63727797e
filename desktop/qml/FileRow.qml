// A file: type symbol, name and folder, size, date and state; its context menu makes a link,
// downloads, renames and deletes.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

Item {
    id: row
    objectName: "fileRow:" + name
    property var object
    property string name
    property string typeSymbol
    property string folder
    property string sizeText
    property string dateText
    // status and progress are the file's transfer state (see StatusCell).
    property int status
    property real progress
    // selected highlights the row (a file shown from "Recenti"); opened asks to show the file
    // in its folder (a double click where the list is not the folder itself).
    property bool selected: false
    signal opened()
    // versionsRequested asks for the sheet of the file's earlier versions.
    signal versionsRequested()

    // askRename and askDelete open the alerts of the menu's "Rinomina…" and "Elimina".
    function askRename() {
        renameAlert.fieldText = row.name
        renameAlert.open()
    }
    function askDelete() { deleteAlert.open() }

    implicitHeight: layout.implicitHeight + 18

    Rectangle {
        anchors.fill: parent
        color: Kelvo.chipBlue
        opacity: row.selected ? 0.55 : hover.hovered ? 0.25 : 0
    }

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        spacing: 12

        SymbolIcon {
            Layout.preferredWidth: 26
            symbol: row.typeSymbol
            color: Kelvo.blue
            size: 20
            fillMode: Image.Pad
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Text {
                Layout.fillWidth: true
                text: row.name
                font: Kelvo.ui(14, Font.Medium)
                color: Kelvo.navy
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
            Text {
                Layout.fillWidth: true
                text: row.folder
                font: Kelvo.ui(11.5)
                color: Kelvo.textMuted
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        Text {
            Layout.preferredWidth: 76
            horizontalAlignment: Text.AlignRight
            text: row.sizeText
            font: Kelvo.ui(12.5)
            color: Kelvo.textSecondary
        }
        Text {
            Layout.preferredWidth: 130
            horizontalAlignment: Text.AlignRight
            text: row.dateText
            font: Kelvo.ui(12.5)
            color: Kelvo.textSecondary
            elide: Text.ElideLeft
        }
        StatusCell {
            Layout.preferredWidth: 110
            status: row.status
            progress: row.progress
        }
    }

    HoverHandler { id: hover }
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onDoubleTapped: row.opened()
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (eventPoint) => menu.popupAt(row, eventPoint.position)
    }

    BrandMenu {
        id: menu
        BrandMenuItem { text: "Crea link (7 giorni)"; onTriggered: Store.createLink(row.object) }
        BrandMenuItem { text: "Scarica…"; onTriggered: Store.download(row.object) }
        BrandMenuItem { text: "Rinomina…"; onTriggered: row.askRename() }
        BrandMenuItem { objectName: "versionsEntry"; text: "Versioni precedenti…"; onTriggered: row.versionsRequested() }
        BrandMenuSeparator {}
        BrandMenuItem { text: "Elimina"; destructive: true; onTriggered: row.askDelete() }
    }

    BrandAlert {
        id: deleteAlert
        title: "Eliminare il file?"
        message: ViewLogic.fileDeleteMessage(row.name)
        confirmText: "Elimina"
        destructive: true
        onConfirmed: Store.deleteFile(row.object)
    }

    BrandAlert {
        id: renameAlert
        title: "Rinomina file"
        withField: true
        placeholder: "Nome"
        confirmText: "Rinomina"
        onConfirmed: Store.renameFile(row.object, fieldText)
    }
}
