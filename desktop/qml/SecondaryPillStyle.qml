// A button on a surface capsule with a border, label in blue (chipBlue while pressed).
import QtQuick
import QtQuick.Controls
import Kelvo

Button {
    id: button
    property string symbol
    property font labelFont: Kelvo.ui(13, Font.DemiBold)
    // iconOnly shows the symbol alone (where room is short); the text stays the button's name.
    // fullWidth is the button's width with its text, whatever iconOnly says.
    property bool iconOnly: false
    readonly property real fullWidth: 16 + (symbol.length > 0 ? 15 + 6 : 0) + Math.ceil(labelMetrics.width) + 16

    TextMetrics { id: labelMetrics; text: button.text; font: button.labelFont }

    leftPadding: 16
    rightPadding: 16
    topPadding: 9
    bottomPadding: 9
    hoverEnabled: true
    opacity: enabled ? 1 : 0.45

    background: Rectangle {
        radius: height / 2
        color: button.down || button.hovered ? Kelvo.chipBlue : Kelvo.surface
        border.color: Kelvo.border
        border.width: 1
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
    Accessible.name: text
    contentItem: Row {
        spacing: 6
        SymbolIcon {
            visible: button.symbol.length > 0
            anchors.verticalCenter: parent.verticalCenter
            symbol: button.symbol
            color: Kelvo.blue
            size: 15
        }
        Text {
            visible: !button.iconOnly || button.symbol.length === 0
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            font: button.labelFont
            color: Kelvo.blue
        }
    }
}
