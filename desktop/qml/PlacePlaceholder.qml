// What a place shows while it has nothing to list: the cloud, a title and a line of help.
import QtQuick
import QtQuick.Layouts
import Kelvo

ColumnLayout {
    property string title
    property string hint
    spacing: 10
    KelvoMarkShape {
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: 84
        Layout.preferredHeight: 60
        part: KelvoMarkShape.Cloud
        color: Kelvo.chipBlue
    }
    Text {
        Layout.alignment: Qt.AlignHCenter
        text: parent.title
        font: Kelvo.ui(15)
        color: Kelvo.textSecondary
    }
    Text {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 380
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: parent.hint
        font: Kelvo.ui(13)
        color: Kelvo.textMuted
    }
}
