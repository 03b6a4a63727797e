// The body of sheets and alerts: a rounded card with a soft shadow below it. In the dark
// appearance the card takes the surface colour, lighter than the window, so that it stands
// apart from it.
import QtQuick
import Kelvo

Item {
    id: card
    // lightFill is the card's colour in the light appearance.
    property color lightFill: Kelvo.cream
    property real radius: 16

    // The shadow: widening rounded rectangles, each nearly clear, so that their overlap darkens
    // towards the card's edge.
    Repeater {
        model: 8
        Rectangle {
            required property int index
            readonly property real spread: (index + 1) * 2
            x: -spread
            y: -spread + 5
            width: card.width + 2 * spread
            height: card.height + 2 * spread
            radius: card.radius + spread
            color: "black"
            opacity: Kelvo.dark ? 0.07 : 0.018
        }
    }
    Rectangle {
        objectName: "sheetBody"
        anchors.fill: parent
        radius: card.radius
        color: Kelvo.dark ? Kelvo.surface : card.lightFill
        border.color: Kelvo.border
        border.width: 1
    }
}
