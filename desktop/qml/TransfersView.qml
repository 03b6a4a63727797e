// The transfers strip: the last four transfers and "Pulisci".
import QtQuick
import QtQuick.Layouts
import Kelvo

Rectangle {
    id: strip
    objectName: "transfersView"
    // empty is true while there is no transfer to show.
    readonly property bool empty: transfers.empty
    color: Kelvo.cardBlue
    implicitHeight: column.implicitHeight + 20

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            Text {
                text: "Trasferimenti"
                font: Kelvo.ui(12, Font.DemiBold)
                color: Kelvo.textSecondary
            }
            Item { Layout.fillWidth: true }
            LinkButton {
                objectName: "clearTransfers"
                text: "Pulisci"
                font: Kelvo.ui(11)
                color: Kelvo.blue
                onClicked: Store.clearFinishedTransfers()
            }
        }
        Repeater {
            model: TransferListModel {
                id: transfers
                store: Store
                limit: 4
            }
            delegate: RowLayout {
                id: entry
                required property string fileName
                required property bool upload
                required property real progress
                required property bool finished
                required property string error
                required property bool failed
                Layout.fillWidth: true
                spacing: 8
                SymbolIcon {
                    symbol: entry.upload ? "arrow.up.circle.fill" : "arrow.down.circle.fill"
                    color: entry.failed ? Kelvo.systemRed : entry.finished ? Kelvo.syncedGreen : Kelvo.blue
                    size: 15
                }
                Text {
                    Layout.maximumWidth: 320
                    text: entry.fileName
                    font: Kelvo.ui(12.5)
                    color: Kelvo.navy
                    elide: Text.ElideMiddle
                }
                Text {
                    visible: entry.failed
                    Layout.fillWidth: true
                    text: entry.error
                    font: Kelvo.ui(11)
                    color: Kelvo.systemRed
                    elide: Text.ElideRight
                }
                Text {
                    visible: !entry.failed && entry.finished
                    text: "completato"
                    font: Kelvo.ui(11)
                    color: Kelvo.textMuted
                }
                BrandProgressBar {
                    visible: !entry.failed && !entry.finished
                    Layout.fillWidth: true
                    Layout.maximumWidth: 200
                    value: entry.progress
                }
                Item { Layout.fillWidth: true }
            }
        }
    }
}
