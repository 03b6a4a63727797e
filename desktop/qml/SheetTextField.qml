// A rounded-border text field of the sheets, with a placeholder.
import QtQuick
import QtQuick.Controls
import Kelvo

TextField {
    id: field
    placeholderTextColor: Kelvo.textMuted
    font: Kelvo.ui(13.5)
    color: Kelvo.navy
    selectByMouse: true
    selectionColor: Kelvo.blueLight
    leftPadding: 12
    rightPadding: 12
    topPadding: 8
    bottomPadding: 8
    background: Rectangle {
        implicitHeight: 34
        radius: 9
        color: Kelvo.surface
        border.color: field.activeFocus ? Kelvo.blueLight : Kelvo.border
        border.width: 1
    }
}
