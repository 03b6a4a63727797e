import QtQuick
import QtQuick.Controls
import Kelvo

MenuSeparator {
    topPadding: 4
    bottomPadding: 4
    contentItem: Rectangle {
        implicitHeight: 1
        color: Kelvo.borderSoft
    }
}
