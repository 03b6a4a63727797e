// The drop target's highlight: a rounded rectangle, faint blue, with a dashed blue border drawn
// inside it.
import QtQuick
import QtQuick.Shapes
import Kelvo

Item {
    id: highlight
    readonly property real radius: 20
    readonly property real stroke: 2.5
    // i insets the stroke's centre line; r is its corner radius.
    readonly property real i: stroke / 2
    readonly property real r: radius - i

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
            strokeColor: Kelvo.blue
            strokeWidth: highlight.stroke
            strokeStyle: ShapePath.DashLine
            dashPattern: [8 / highlight.stroke, 8 / highlight.stroke]
            fillColor: "transparent"
            capStyle: ShapePath.FlatCap
            startX: highlight.i + highlight.r; startY: highlight.i
            PathLine { x: highlight.width - highlight.i - highlight.r; y: highlight.i }
            PathArc { x: highlight.width - highlight.i; y: highlight.i + highlight.r; radiusX: highlight.r; radiusY: highlight.r }
            PathLine { x: highlight.width - highlight.i; y: highlight.height - highlight.i - highlight.r }
            PathArc { x: highlight.width - highlight.i - highlight.r; y: highlight.height - highlight.i; radiusX: highlight.r; radiusY: highlight.r }
            PathLine { x: highlight.i + highlight.r; y: highlight.height - highlight.i }
            PathArc { x: highlight.i; y: highlight.height - highlight.i - highlight.r; radiusX: highlight.r; radiusY: highlight.r }
            PathLine { x: highlight.i; y: highlight.i + highlight.r }
            PathArc { x: highlight.i + highlight.r; y: highlight.i; radiusX: highlight.r; radiusY: highlight.r }
        }
    }
}
