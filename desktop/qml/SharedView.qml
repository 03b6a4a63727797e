// "Condivisi": what can be reached from outside the account: the folders published as S3
// buckets (their endpoint can be copied, the folder unpublished) and the files with live links.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

Item {
    id: view
    objectName: "sharedView"

    RecordListModel {
        id: shared
        kind: "shared"
        store: Store
    }
    Component.onCompleted: Store.loadLinks()

    ListView {
        objectName: "sharedList"
        anchors.fill: parent
        visible: !shared.empty
        clip: true
        model: shared
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        section.property: "group"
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
            id: item
            required property string kind
            required property string name
            required property string detail
            required property string bucket
            required property string endpoint
            required property string key
            required property string noteText
            objectName: "sharedRow:" + name
            width: ListView.view.width
            symbol: kind === "bucket" ? "folder.fill" : "link"
            title: name
            subtitle: detail
            note: noteText

            RowPill {
                objectName: "copyEndpoint"
                visible: item.kind === "bucket"
                text: "Copia endpoint"
                onClicked: Store.copyToClipboard(item.endpoint)
            }
            RowPill {
                objectName: "unpublish"
                visible: item.kind === "bucket"
                text: "Scollega"
                onClicked: Store.unbindBucket(item.bucket)
            }
            RowPill {
                objectName: "showLinks"
                visible: item.kind === "file"
                text: "Gestisci link"
                onClicked: view.linksRequested()
            }
        }
    }
    // linksRequested asks the files pane to show "I miei link".
    signal linksRequested()

    PlacePlaceholder {
        anchors.centerIn: parent
        visible: shared.empty
        title: "Niente di condiviso"
        hint: "Pubblica una cartella come bucket S3, o crea un link dal menu di un file."
    }
}
