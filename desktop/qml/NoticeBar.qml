// The notice bar at the foot of the files pane: the Store's last failure of a tree operation (in
// red), else its last notice, while there is one; "×" dismisses what it shows.
import QtQuick
import QtQuick.Controls
import Kelvo

Rectangle {
    id: bar
    objectName: "noticeBar"
    readonly property bool failure: Store.errorMessage.length > 0
    readonly property string shown: failure ? Store.errorMessage : Store.finderMessage

    function dismiss() {
        if (failure) Store.errorMessage = ""
        else Store.showNotice("")
    }

    visible: shown.length > 0
    implicitHeight: Math.max(notice.implicitHeight, closeButton.implicitHeight) + 12
    color: Kelvo.sectionBlue
    Rectangle { width: parent.width; height: 1; color: Kelvo.borderSoft }
    Text {
        id: notice
        objectName: "noticeText"
        anchors.fill: parent
        anchors.margins: 6
        anchors.leftMargin: 18
        anchors.rightMargin: closeButton.width + 12
        text: bar.shown
        textFormat: Text.PlainText
        font: Kelvo.ui(12)
        color: bar.failure ? Kelvo.systemRed : Kelvo.textSecondary
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
    AbstractButton {
        id: closeButton
        objectName: "dismissNotice"
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: 24
        implicitHeight: 24
        hoverEnabled: true
        Accessible.name: "Chiudi avviso"
        ToolTip.visible: hovered
        ToolTip.text: "Chiudi"
        ToolTip.delay: 500
        contentItem: Text {
            text: "×"
            font: Kelvo.ui(16)
            color: closeButton.hovered ? Kelvo.navy : Kelvo.textMuted
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: width / 2
            color: closeButton.hovered ? Kelvo.chipBlue : "transparent"
        }
        onClicked: bar.dismiss()
    }
}
