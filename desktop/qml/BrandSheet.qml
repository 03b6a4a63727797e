// A modal sheet over the window, on cream with rounded corners; sheets derive from it and call
// close() to dismiss themselves.
import QtQuick
import QtQuick.Controls
import Kelvo

Popup {
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 22

    Overlay.modal: Rectangle { color: Qt.rgba(0.08, 0.1, 0.22, 0.28) }
    background: Rectangle {
        radius: 16
        color: Kelvo.cream
        border.color: Kelvo.border
        border.width: 1
    }
}
