// The mark beside the two-colour wordmark "kelvo drive".
import QtQuick
import Kelvo

Row {
    id: lockup
    property real markSize: 30
    property real wordSize: 21
    property bool onDark: false

    spacing: 8

    KelvoMarkShape {
        anchors.verticalCenter: parent.verticalCenter
        width: lockup.markSize
        height: lockup.markSize
        part: KelvoMarkShape.Both
        color: lockup.onDark ? Kelvo.blueLight : Kelvo.blue
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        textFormat: Text.StyledText
        font: Kelvo.display(lockup.wordSize, Font.Bold, -0.5)
        text: "<font color='" + (lockup.onDark ? "#ffffff" : Kelvo.navy) + "'>kelvo </font>"
              + "<font color='" + (lockup.onDark ? Kelvo.blueLight : Kelvo.blue) + "'>drive</font>"
        wrapMode: Text.NoWrap
    }
}
