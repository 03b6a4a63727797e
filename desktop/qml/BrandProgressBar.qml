// A thin linear progress bar tinted blue, of `value` on a total of 1.
import QtQuick
import Kelvo

Item {
    id: bar
    property real value: 0
    property color tint: Kelvo.blue

    implicitHeight: 5
    implicitWidth: 120
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Kelvo.chipBlue
    }
    Rectangle {
        // A value above zero always shows at least a dot.
        width: Math.max(height, Math.min(1, bar.value) * parent.width)
        height: parent.height
        radius: height / 2
        color: bar.tint
        visible: bar.value > 0
        Behavior on width { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
    }
}
