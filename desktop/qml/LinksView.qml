// "I miei link": the account's live share links, with their file, expiry and downloads; a link
// made here can be copied again, and any can be revoked at once (like unpublishing a bucket).
// The links are read again each time the view is shown.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

Item {
    id: view
    objectName: "linksView"

    RecordListModel {
        id: links
        kind: "links"
        store: Store
    }
    Component.onCompleted: Store.loadLinks()

    ListView {
        objectName: "linksList"
        anchors.fill: parent
        visible: !links.empty
        clip: true
        model: links
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        delegate: RecordRow {
            id: link
            required property string ref
            required property string name
            required property string folder
            required property string url
            required property string expiryText
            required property string downloadsText
            objectName: "linkRow:" + name
            width: ListView.view.width
            symbol: "link"
            title: name
            subtitle: folder
            figure: downloadsText
            note: expiryText
            onMenuRequested: (position) => menu.popupAt(link, position)

            RowPill {
                objectName: "copyLink"
                visible: link.url.length > 0
                text: "Copia"
                onClicked: Store.copyToClipboard(link.url)
            }
            RowPill {
                objectName: "revokeLink"
                text: "Revoca"
                onClicked: Store.revokeLink(link.ref)
            }
            BrandMenu {
                id: menu
                BrandMenuItem {
                    visible: link.url.length > 0
                    height: visible ? implicitHeight : 0
                    text: "Copia link"
                    onTriggered: Store.copyToClipboard(link.url)
                }
                BrandMenuItem { text: "Revoca link"; destructive: true; onTriggered: Store.revokeLink(link.ref) }
            }
        }
    }
    PlacePlaceholder {
        anchors.centerIn: parent
        visible: links.empty
        title: "Nessun link attivo"
        hint: "Crea un link dal menu di un file: vale 7 giorni."
    }
}
