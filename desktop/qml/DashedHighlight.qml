// The drop target's highlight: a rounded rectangle, faint blue, with a dashed blue border drawn
// inside it.
import QtQuick
import QtQuick.Shapes
import Kelvo

Item {
    id: highlight
    readonly property real radius: 20
    readonly property real stroke: 2.5

    Rectangle {
        anchors.fill: parent
        radius: highlight.radius
        color: Qt.rgba(Kelvo.blue.r, Kelvo.blue.g, Kelvo.blue.b, 0.06)
    }
    Shape {
        anchors.fill: parent
        antialiasing: true
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            readonly property real i: highlight.stroke / 2
            readonly property real r: highlight.radius - i
            readonly property real w: highlight.width
            readonly property real h: highlight.height
            strokeColor: Kelvo.blue
            strokeWidth: highlight.stroke
            strokeStyle: ShapePath.DashLine
            dashPattern: [8 / highlight.stroke, 8 / highlight.stroke]
            fillColor: "transparent"
            capStyle: ShapePath.FlatCap
            startX: i + r; startY: i
            PathLine { x: w - i - r; y: i }
            PathArc { x: w - i; y: i + r; radiusX: r; radiusY: r }
            PathLine { x: w - i; y: h - i - r }
            PathArc { x: w - i - r; y: h - i; radiusX: r; radiusY: r }
            PathLine { x: i + r; y: h - i }
            PathArc { x: i; y: h - i - r; radiusX: r; radiusY: r }
            PathLine { x: i; y: i + r }
            PathArc { x: i + r; y: i; radiusX: r; radiusY: r }
        }
    }
}
