// A borderless text button.
import QtQuick
import QtQuick.Controls
import Kelvo

AbstractButton {
    id: button
    property color color: Kelvo.blue
    property bool semibold: false

    hoverEnabled: true
    padding: 2
    opacity: enabled ? (down ? 0.55 : hovered ? 0.8 : 1) : 0.4
    contentItem: Text {
        text: button.text
        font: button.font
        color: button.color
    }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
}
