// The transfers strip: the last four transfers and "Pulisci".
import QtQuick
import QtQuick.Layouts
import Kelvo

Rectangle {
    id: strip
    objectName: "transfersView"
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
            model: ViewLogic.lastTransfers(Store.transfers, 4)
            delegate: RowLayout {
                required property var modelData
                readonly property bool failed: modelData.error.length > 0
                Layout.fillWidth: true
                spacing: 8
                SymbolIcon {
                    symbol: modelData.upload ? "arrow.up.circle.fill" : "arrow.down.circle.fill"
                    color: failed ? Kelvo.systemRed : modelData.finished ? Kelvo.syncedGreen : Kelvo.blue
                    size: 15
                }
                Text {
                    Layout.maximumWidth: 320
                    text: ViewLogic.lastComponent(modelData.name)
                    font: Kelvo.ui(12.5)
                    color: Kelvo.navy
                    elide: Text.ElideMiddle
                }
                Text {
                    visible: failed
                    Layout.fillWidth: true
                    text: modelData.error
                    font: Kelvo.ui(11)
                    color: Kelvo.systemRed
                    elide: Text.ElideRight
                }
                Text {
                    visible: !failed && modelData.finished
                    text: "completato"
                    font: Kelvo.ui(11)
                    color: Kelvo.textMuted
                }
                BrandProgressBar {
                    visible: !failed && !modelData.finished
                    Layout.fillWidth: true
                    Layout.maximumWidth: 200
                    value: ViewLogic.progress(modelData)
                }
                Item { Layout.fillWidth: true }
            }
        }
    }
}
