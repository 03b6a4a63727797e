// A symbol of the icon table, drawn in one colour at `size` points.
import QtQuick

Image {
    id: icon
    property string symbol
    property color color: "black"
    property real size: 16

    width: size
    height: size
    fillMode: Image.PreserveAspectFit
    smooth: true
    sourceSize.width: Math.ceil(size * Screen.devicePixelRatio)
    sourceSize.height: Math.ceil(size * Screen.devicePixelRatio)
    source: symbol.length > 0 ? "image://kelvo-icon/" + symbol + "/" + String(color).substring(1, 7) : ""
}
