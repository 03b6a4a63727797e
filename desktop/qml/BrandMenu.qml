// A context or account menu in the brand's colours.
import QtQuick
import QtQuick.Controls
import Kelvo

Menu {
    id: menu
    padding: 6
    implicitWidth: 260
    delegate: BrandMenuItem {}

    // popupAt opens the menu where the click landed, `point` in `item`'s coordinates (the
    // pointer's last known place, popup()'s default, lags behind under some desktops).
    function popupAt(item, point) { popup(item, point.x, point.y) }
    background: Rectangle {
        implicitWidth: 240
        radius: 12
        color: Kelvo.surface
        border.color: Kelvo.border
        border.width: 1
    }
}
