// "Cestino": the deleted files, grouped by the folder they left, with their size and the days
// left before they go for good; each can be restored or deleted for good (after asking), and
// "Svuota cestino" (after asking) empties it. The trash is read again each time it is shown, and
// the Store reads it again whenever the listing changes.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

Item {
    id: view
    objectName: "trashView"

    RecordListModel {
        id: entries
        kind: "trash"
        store: Store
    }
    Component.onCompleted: Store.loadTrash()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 18
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 12
            Text {
                Layout.fillWidth: true
                text: "Qui restano per un po' i file che elimini: poi spariscono per sempre."
                font: Kelvo.ui(12)
                color: Kelvo.textMuted
                elide: Text.ElideRight
            }
            RowPill {
                objectName: "emptyTrash"
                text: "Svuota cestino"
                enabled: !entries.empty
                onClicked: emptyAlert.open()
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Kelvo.borderSoft }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ListView {
                id: list
                objectName: "trashList"
                anchors.fill: parent
                visible: !entries.empty
                clip: true
                model: entries
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                section.property: "folder"
                section.delegate: Text {
                    required property string section
                    width: ListView.view.width
                    leftPadding: 20
                    topPadding: 12
                    bottomPadding: 4
                    text: section
                    font: Kelvo.ui(11.5, Font.DemiBold)
                    color: Kelvo.textSecondary
                }
                delegate: RecordRow {
                    id: entry
                    required property var entryId
                    required property string name
                    required property string typeSymbol
                    required property string sizeText
                    required property string leftText
                    required property bool endingSoon
                    required property string deletedText
                    objectName: "trashRow:" + name
                    width: ListView.view.width
                    symbol: typeSymbol
                    symbolColor: Kelvo.textSecondary
                    title: name
                    subtitle: deletedText
                    figure: sizeText
                    note: leftText
                    noteColor: endingSoon ? Kelvo.systemRed : Kelvo.textSecondary
                    onMenuRequested: (position) => menu.popupAt(entry, position)

                    RowPill {
                        objectName: "restore"
                        text: "Ripristina"
                        onClicked: Store.restoreFromTrash([entry.entryId])
                    }
                    RowPill {
                        objectName: "purge"
                        text: "Elimina per sempre"
                        onClicked: view.askPurge(entry.entryId, entry.name)
                    }
                    BrandMenu {
                        id: menu
                        BrandMenuItem { text: "Ripristina"; onTriggered: Store.restoreFromTrash([entry.entryId]) }
                        BrandMenuSeparator {}
                        BrandMenuItem {
                            text: "Elimina per sempre"
                            destructive: true
                            onTriggered: view.askPurge(entry.entryId, entry.name)
                        }
                    }
                }
            }
            PlacePlaceholder {
                anchors.centerIn: parent
                visible: entries.empty
                title: "Il cestino è vuoto"
                hint: "I file che elimini restano qui per un po', pronti da ripristinare."
            }
        }
    }

    // askPurge asks before deleting the entry `id` (named `name`) for good.
    property var purging: null
    function askPurge(id, name) {
        purging = id
        purgeAlert.message = "“" + name + "” verrà eliminato per sempre: non potrai più ripristinarlo."
        purgeAlert.open()
    }

    BrandAlert {
        id: purgeAlert
        objectName: "purgeAlert"
        title: "Eliminare per sempre?"
        confirmText: "Elimina per sempre"
        destructive: true
        onConfirmed: Store.purgeFromTrash([view.purging])
    }
    BrandAlert {
        id: emptyAlert
        objectName: "emptyTrashAlert"
        title: "Svuotare il cestino?"
        message: entries.count === 1 ? "L'elemento nel cestino verrà eliminato per sempre."
                                     : "I " + entries.count + " elementi nel cestino verranno eliminati per sempre."
        confirmText: "Svuota cestino"
        destructive: true
        onConfirmed: Store.emptyTrash()
    }
}
