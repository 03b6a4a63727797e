// A sidebar entry that acts when clicked.
import QtQuick
import Kelvo

SidebarItem {
    id: entry
    signal clicked()

    hovered: hover.hovered
    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    TapHandler { onTapped: entry.clicked() }
}
