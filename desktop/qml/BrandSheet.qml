// A modal sheet over the window, a rounded card on cream (on the surface colour when dark); sheets derive from it and call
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

    Overlay.modal: Scrim {}
    background: SheetBackground {}
}
