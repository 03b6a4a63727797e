// One entry of the sidebar: symbol, caption and, for a feature to come, "presto".
import QtQuick
import QtQuick.Layouts
import Kelvo

Item {
    id: item
    property string icon
    property string label
    property bool active: false
    property bool soon: false
    property bool hovered: false
    readonly property color tint: active ? Kelvo.blue : Kelvo.textSecondary

    implicitHeight: row.implicitHeight + 14
    implicitWidth: 208
    opacity: soon ? 0.6 : 1

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        radius: 10
        color: item.active ? Kelvo.chipBlue : item.hovered ? Qt.rgba(Kelvo.chipBlue.r, Kelvo.chipBlue.g, Kelvo.chipBlue.b, 0.5) : "transparent"
    }
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        spacing: 9
        SymbolIcon {
            Layout.preferredWidth: 18
            symbol: item.icon
            color: item.tint
            size: 15
            fillMode: Image.Pad
        }
        Text {
            text: item.label
            font: Kelvo.ui(13.5, item.active ? Font.DemiBold : Font.Normal)
            color: item.tint
        }
        Item { Layout.fillWidth: true }
        Text {
            visible: item.soon
            text: "presto"
            font: Kelvo.ui(10)
            color: Kelvo.textMuted
        }
    }
}
