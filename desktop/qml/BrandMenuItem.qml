// An entry of a BrandMenu; `destructive` entries are red.
import QtQuick
import QtQuick.Controls
import Kelvo

MenuItem {
    id: entry
    property bool destructive: false

    implicitHeight: 32
    leftPadding: 12
    rightPadding: 12
    contentItem: Text {
        text: entry.text
        font: Kelvo.ui(13)
        color: !entry.enabled ? Kelvo.textMuted : entry.destructive ? Kelvo.systemRed : Kelvo.navy
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 8
        color: entry.highlighted ? Kelvo.chipBlue : "transparent"
    }
}
