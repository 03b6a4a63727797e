// The main window "main".
import QtQuick
import QtQuick.Controls
import Kelvo

ApplicationWindow {
    id: window
    objectName: "main"
    title: "Kelvo Drive"
    minimumWidth: 760
    minimumHeight: 480
    width: 1080
    height: 700
    visible: true
    color: Kelvo.cream

    ContentView {
        anchors.fill: parent
    }
}
