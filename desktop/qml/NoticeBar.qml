// The notice bar at the foot of the files pane: the Store's last notice, while there is one.
import QtQuick
import Kelvo

Rectangle {
    objectName: "noticeBar"
    visible: Store.finderMessage.length > 0
    implicitHeight: notice.implicitHeight + 12
    color: Kelvo.sectionBlue
    Rectangle { width: parent.width; height: 1; color: Kelvo.borderSoft }
    Text {
        id: notice
        anchors.fill: parent
        anchors.margins: 6
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        text: Store.finderMessage
        font: Kelvo.ui(12)
        color: Kelvo.textSecondary
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
}
