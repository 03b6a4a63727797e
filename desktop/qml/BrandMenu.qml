// A context or account menu in the brand's colours.
import QtQuick
import QtQuick.Controls
import Kelvo

Menu {
    id: menu
    padding: 6
    implicitWidth: 260
    delegate: BrandMenuItem {}
    background: Rectangle {
        implicitWidth: 240
        radius: 12
        color: Kelvo.surface
        border.color: Kelvo.border
        border.width: 1
    }
}
