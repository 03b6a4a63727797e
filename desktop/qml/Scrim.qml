// The veil behind a modal sheet or alert: light over the light window, deep over the dark one,
// where a faint veil would leave the sheet hard to tell from what lies beneath.
import QtQuick
import Kelvo

Rectangle {
    color: Kelvo.dark ? Qt.rgba(0, 0, 0, 0.62) : Qt.rgba(0.08, 0.1, 0.22, 0.28)
}
