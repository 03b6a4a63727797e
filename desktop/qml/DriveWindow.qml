// The drive window: the sidebar, a divider, and the files pane.
import QtQuick
import QtQuick.Layouts
import Kelvo

Item {
    id: drive
    objectName: "driveWindow"

    RowLayout {
        anchors.fill: parent
        spacing: 0

        SidebarView {
            Layout.preferredWidth: 224
            Layout.fillHeight: true
            // The users panel is presented by the files pane, for both of its entry points.
            onUsersRequested: pane.showUsers()
            place: pane.place
            onPlaceChosen: (chosen) => pane.place = chosen
        }
        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: Kelvo.borderSoft
        }
        FilesPane {
            id: pane
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
