// The window's root view: the sign-in screen while signed out, the drive window once signed in.
import QtQuick
import Kelvo

Rectangle {
    id: content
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

    Component.onCompleted: {
        Store.autoEnableFinderIfRequested()
        Store.refreshFinderState()
    }
}
