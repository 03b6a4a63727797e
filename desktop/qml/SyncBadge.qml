// Whether everything is synchronised: green, or yellow while a transfer runs.
import QtQuick
import QtQuick.Controls
import Kelvo

Rectangle {
    id: badge
    objectName: "syncBadge"
    readonly property bool uploading: ViewLogic.uploading(Store.transfers)
    readonly property color tint: uploading ? Kelvo.navy : Kelvo.syncedGreen
    readonly property string label: uploading ? "Sincronizzazione…" : "Tutto sincronizzato"
    // compact keeps only the dot (the text becomes its tool tip); fullWidth is the width with
    // the text, whatever `compact` says.
    property bool compact: false
    readonly property real fullWidth: 7 + 5 + Math.ceil(labelMetrics.width) + 20

    TextMetrics { id: labelMetrics; text: badge.label; font: labelText.font }
    HoverHandler { id: hover }
    ToolTip.visible: compact && hover.hovered
    ToolTip.text: label
    ToolTip.delay: 300
    Accessible.name: label

    implicitWidth: compact ? implicitHeight : row.implicitWidth + 20
    implicitHeight: Math.max(row.implicitHeight, Math.ceil(labelMetrics.height)) + 8
    radius: height / 2
    color: uploading ? Kelvo.chipBlue : Kelvo.syncedGreenBg

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 7
            height: 7
            radius: 3.5
            color: badge.uploading ? Kelvo.yellow : Kelvo.syncedGreen
        }
        Text {
            id: labelText
            visible: !badge.compact
            anchors.verticalCenter: parent.verticalCenter
            text: badge.label
            font: Kelvo.ui(12, Font.Medium)
            color: badge.tint
        }
    }
}
