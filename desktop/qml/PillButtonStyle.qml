// A button on a capsule of `backgroundColor` (blueHover while pressed), label in
// `foregroundColor`.
import QtQuick
import QtQuick.Controls
import Kelvo

Button {
    id: button
    property color backgroundColor: Kelvo.blue
    property color foregroundColor: "white"
    property string symbol
    property font labelFont: Kelvo.ui(13, Font.DemiBold)

    leftPadding: 22
    rightPadding: 22
    topPadding: 9
    bottomPadding: 9
    hoverEnabled: true
    opacity: enabled ? 1 : 0.45

    background: Rectangle {
        radius: height / 2
        color: button.down ? Kelvo.blueHover : button.backgroundColor
        Rectangle {  // a light sheen while hovered
            anchors.fill: parent
            radius: parent.radius
            color: "white"
            opacity: button.hovered && !button.down && button.enabled ? 0.08 : 0
        }
        Rectangle {  // the keyboard's place: what Return or Space would press
            visible: button.visualFocus || (button.activeFocus && button.focusReason === Qt.OtherFocusReason)
            anchors.fill: parent
            anchors.margins: -3
            radius: height / 2
            color: "transparent"
            border.color: Kelvo.blueLight
            border.width: 2
        }
    }
    contentItem: Row {
        spacing: 6
        SymbolIcon {
            visible: button.symbol.length > 0
            anchors.verticalCenter: parent.verticalCenter
            symbol: button.symbol
            color: button.foregroundColor
            size: 14
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            font: button.labelFont
            color: button.foregroundColor
        }
    }
}
