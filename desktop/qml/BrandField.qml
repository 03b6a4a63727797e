// A labelled input row: caption on the left, a borderless field, on a rounded surface.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

Rectangle {
    id: row
    property string label
    property alias text: field.text
    property alias prompt: field.placeholderText
    property alias field: field
    property bool secure: false

    implicitHeight: layout.implicitHeight + 18
    implicitWidth: 360
    radius: 12
    color: Kelvo.surface
    border.color: field.activeFocus ? Kelvo.blueLight : Kelvo.border
    border.width: 1

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 8

        Text {
            Layout.preferredWidth: 110
            text: row.label
            font: Kelvo.ui(13, Font.Medium)
            color: Kelvo.textSecondary
            elide: Text.ElideRight
        }
        TextField {
            id: field
            Layout.fillWidth: true
            background: null
            padding: 0
            font: Kelvo.ui(14)
            color: Kelvo.navy
            placeholderTextColor: Kelvo.textMuted
            selectByMouse: true
            selectionColor: Kelvo.blueLight
            echoMode: row.secure ? TextInput.Password : TextInput.Normal
            passwordCharacter: "•"
            Accessible.name: row.label
        }
    }
    TapHandler { onTapped: field.forceActiveFocus() }
}
