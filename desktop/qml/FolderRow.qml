// A sub-folder of the folder shown: symbol, name, details, the S3 tag when published; a click
// selects it, a double click opens it; its context menu renames, shares, publishes and deletes.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

Rectangle {
    id: row
    objectName: "folderRow:" + name
    property string name
    property string details
    // selected is the list's selected folder name ("" for none); select() asks to change it.
    property string selected
    signal select(string folderName)
    // bucket is the S3 bucket the folder is published as, "" when it is not.
    property string bucket

    implicitHeight: layout.implicitHeight + 20
    color: selected === name ? Qt.rgba(Kelvo.chipBlue.r, Kelvo.chipBlue.g, Kelvo.chipBlue.b, 0.55)
                             : hover.hovered ? Qt.rgba(Kelvo.chipBlue.r, Kelvo.chipBlue.g, Kelvo.chipBlue.b, 0.25)
                                             : "transparent"

    function open() { Store.currentPrefix = Store.currentPrefix + name + "/" }
    // askRename, askPublish and askDelete open the alerts of the menu's "Rinomina…",
    // "Pubblica come bucket S3…" and "Elimina".
    function askRename() {
        renameAlert.fieldText = row.name
        renameAlert.open()
    }
    function askPublish() {
        publishAlert.fieldText = ""
        publishAlert.open()
    }
    function askDelete() { deleteAlert.open() }

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        spacing: 12

        SymbolIcon {
            Layout.preferredWidth: 26
            symbol: "folder.fill"
            color: Kelvo.blue
            size: 20
            fillMode: Image.Pad
        }
        // The name and details take their natural width (eliding when short of room), so that
        // the S3 tag follows the name rather than the row's far edge.
        ColumnLayout {
            objectName: "folderLabels"
            spacing: 2
            Layout.fillWidth: true
            Layout.maximumWidth: Math.ceil(Math.max(nameText.implicitWidth, detailsText.implicitWidth))
            Text {
                id: nameText
                Layout.fillWidth: true
                text: row.name
                font: Kelvo.ui(14, Font.Medium)
                color: Kelvo.navy
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                id: detailsText
                Layout.fillWidth: true
                text: row.details
                font: Kelvo.ui(11.5)
                color: Kelvo.textMuted
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        Rectangle {
            objectName: "s3Tag"
            visible: row.bucket.length > 0
            implicitWidth: tag.implicitWidth + 16
            implicitHeight: tag.implicitHeight + 5
            radius: height / 2
            color: Kelvo.chipBlue
            Text {
                id: tag
                anchors.centerIn: parent
                text: "S3 · " + row.bucket
                font: Kelvo.ui(10.5, Font.DemiBold)
                color: Kelvo.blue
            }
        }
        Item { Layout.fillWidth: true }
        SymbolIcon {
            symbol: "chevron.right"
            color: Kelvo.textMuted
            size: 12
        }
    }

    HoverHandler { id: hover }
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onTapped: row.select(row.name)
        onDoubleTapped: {
            row.select("")
            row.open()
        }
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (eventPoint) => menu.popupAt(row, eventPoint.position)
    }

    BrandMenu {
        id: menu
        BrandMenuItem { objectName: "openFolder"; text: "Apri"; onTriggered: row.open() }
        BrandMenuItem { text: "Rinomina…"; onTriggered: row.askRename() }
        BrandMenuSeparator {}
        BrandMenuItem { text: "Condividi — link ai file (7 giorni)"; onTriggered: Store.shareFolder(row.name) }
        BrandMenuItem {
            visible: row.bucket.length > 0
            height: visible ? implicitHeight : 0
            text: "Copia endpoint S3"
            onTriggered: Store.copyToClipboard(Store.bucketEndpoint(row.bucket))
        }
        BrandMenuItem {
            visible: row.bucket.length > 0
            height: visible ? implicitHeight : 0
            text: ViewLogic.unbindLabel(row.bucket)
            onTriggered: Store.unbindFolder(row.name)
        }
        BrandMenuItem {
            visible: row.bucket.length === 0
            height: visible ? implicitHeight : 0
            text: "Pubblica come bucket S3…"
            onTriggered: row.askPublish()
        }
        BrandMenuSeparator {}
        BrandMenuItem { text: "Elimina"; destructive: true; onTriggered: row.askDelete() }
    }

    BrandAlert {
        id: deleteAlert
        title: "Eliminare la cartella?"
        message: ViewLogic.folderDeleteMessage(row.name)
        confirmText: "Elimina tutto"
        destructive: true
        onConfirmed: Store.deleteFolder(row.name)
    }

    BrandAlert {
        id: renameAlert
        title: "Rinomina cartella"
        withField: true
        placeholder: "Nome"
        confirmText: "Rinomina"
        onConfirmed: Store.renameFolder(row.name, fieldText)
    }

    BrandAlert {
        id: publishAlert
        title: "Pubblica come bucket S3"
        message: ViewLogic.publishMessage(Store.s3EndpointDomain)
        withField: true
        placeholder: "nome bucket (vuoto = casuale)"
        confirmText: "Pubblica"
        onConfirmed: Store.bindFolder(row.name, fieldText)
    }
}
