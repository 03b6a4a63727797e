// A file's state: its transfer's progress, green "In nuvola" after an upload of this session,
// grey "In nuvola" otherwise.
import QtQuick
import Kelvo

Item {
    id: cell
    // status is a ViewLogic.FileStatus; progress the running transfer's (0..1).
    property int status: ViewLogic.InCloud
    property real progress: 0

    implicitWidth: 110
    implicitHeight: 20

    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        visible: cell.status === ViewLogic.Transferring
        spacing: 6
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            symbol: "arrow.up.circle.fill"
            color: Kelvo.blue
            size: 14
        }
        BrandProgressBar {
            anchors.verticalCenter: parent.verticalCenter
            width: 54
            value: cell.progress
        }
    }
    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        visible: cell.status !== ViewLogic.Transferring
        spacing: 5
        readonly property color tint: cell.status === ViewLogic.RecentlyUploaded ? Kelvo.syncedGreen : Kelvo.textMuted
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            symbol: cell.status === ViewLogic.RecentlyUploaded ? "checkmark.circle.fill" : "cloud.fill"
            color: parent.tint
            size: 14
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "In nuvola"
            font: Kelvo.ui(12)
            color: parent.tint
        }
    }
}
