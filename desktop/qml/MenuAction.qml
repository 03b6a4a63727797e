// One action row of the tray panel: symbol and caption, highlighted while the pointer is over it
// (when enabled), greyed while disabled.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

AbstractButton {
    id: action
    property string symbol
    property string label

    Layout.fillWidth: true
    Layout.leftMargin: 4
    Layout.rightMargin: 4
    hoverEnabled: true
    leftPadding: 12
    rightPadding: 12
    topPadding: 6
    bottomPadding: 6
    readonly property color tint: enabled ? Kelvo.navy : Kelvo.textMuted

    background: Rectangle {
        objectName: "actionHighlight"
        radius: 8
        color: Kelvo.chipBlue
        opacity: action.hovered && action.enabled ? 0.7 : 0
    }
    contentItem: RowLayout {
        spacing: 9
        Item {
            implicitWidth: 18
            implicitHeight: 18
            SymbolIcon {
                anchors.centerIn: parent
                symbol: action.symbol
                color: action.tint
                size: 14
            }
        }
        Text {
            Layout.fillWidth: true
            text: action.label
            font: Kelvo.ui(12.5)
            color: action.tint
        }
    }
}
