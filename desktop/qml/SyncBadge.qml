// Whether everything is synchronised: green, or yellow while a transfer runs.
import QtQuick
import Kelvo

Rectangle {
    id: badge
    objectName: "syncBadge"
    readonly property bool uploading: ViewLogic.uploading(Store.transfers)
    readonly property color tint: uploading ? Kelvo.navy : Kelvo.syncedGreen

    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 8
    radius: height / 2
    color: uploading ? Kelvo.chipBlue : Kelvo.syncedGreenBg

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 7
            height: 7
            radius: 3.5
            color: badge.uploading ? Kelvo.yellow : Kelvo.syncedGreen
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: badge.uploading ? "Sincronizzazione…" : "Tutto sincronizzato"
            font: Kelvo.ui(12, Font.Medium)
            color: badge.tint
        }
    }
}
