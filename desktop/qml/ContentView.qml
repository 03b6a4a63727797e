// The window's root view: the sign-in screen while signed out, the drive window once signed in.
// Each time the window is shown (at start, and again from the tray) it acts on the drive's
// options and reads again whether the drive is registered.
import QtQuick
import Kelvo

Rectangle {
    id: content
    // shown: the window is on screen (neither hidden nor minimised).
    property bool shown: false

    color: Kelvo.cream

    Loader {
        anchors.fill: parent
        sourceComponent: Store.connection ? drive : connect
    }
    Component {
        id: connect
        ConnectView {}
    }
    Component {
        id: drive
        DriveWindow {}
    }

    function showing(visibility) {
        const nowShown = visibility !== Window.Hidden && visibility !== Window.Minimized
        if (nowShown && !shown) {
            Store.autoEnableFinderIfRequested()
            Store.refreshFinderState()
        }
        shown = nowShown
    }

    Connections {
        target: content.Window.window
        function onVisibilityChanged(visibility) { content.showing(visibility) }
    }
    Component.onCompleted: if (Window.window) showing(Window.window.visibility)
}
