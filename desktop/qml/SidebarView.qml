// The sidebar: lockup, places, the administrators' entry and the storage card.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

Rectangle {
    id: sidebar
    objectName: "sidebar"
    // usersRequested asks the files pane to show the users panel.
    signal usersRequested()
    // place is the files pane's place; placeChosen asks to show another.
    property string place: "files"
    signal placeChosen(string place)

    color: Kelvo.cardBlue

    ColumnLayout {
        anchors.fill: parent
        spacing: 4

        KelvoLockup {
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 18
            Layout.bottomMargin: 14
            markSize: 30
            wordSize: 21
            onDark: false
        }
        SidebarButton {
            objectName: "place:files"
            Layout.fillWidth: true
            icon: "folder.fill"
            label: "I miei file"
            active: sidebar.place === "files"
            onClicked: {
                Store.currentPrefix = Store.homePrefix
                sidebar.placeChosen("files")
            }
        }
        Repeater {
            model: [{ place: "shared", icon: "person.2", label: "Condivisi" },
                    { place: "links", icon: "link", label: "I miei link" },
                    { place: "recent", icon: "clock", label: "Recenti" },
                    { place: "trash", icon: "trash", label: "Cestino" }]
            SidebarButton {
                required property var modelData
                objectName: "place:" + modelData.place
                Layout.fillWidth: true
                icon: modelData.icon
                label: modelData.label
                active: sidebar.place === modelData.place
                onClicked: sidebar.placeChosen(modelData.place)
            }
        }

        Rectangle {
            visible: Store.isAdmin
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            implicitHeight: 1
            color: Kelvo.borderSoft
        }
        SidebarButton {
            objectName: "usersEntry"
            visible: Store.isAdmin
            Layout.fillWidth: true
            icon: "person.2.badge.gearshape"
            label: "Utenti"
            onClicked: sidebar.usersRequested()
        }

        Item { Layout.fillHeight: true }

        Rectangle {
            objectName: "storageCard"
            Layout.fillWidth: true
            Layout.margins: 12
            implicitHeight: card.implicitHeight + 24
            radius: 14
            color: Kelvo.surface
            border.color: Kelvo.borderSoft
            border.width: 1

            ColumnLayout {
                id: card
                anchors.fill: parent
                anchors.margins: 12
                spacing: 7
                Text {
                    Layout.fillWidth: true
                    text: ViewLogic.usageLine(Store.objects, Store.quotaBytes)
                    font: Kelvo.ui(12, Font.DemiBold)
                    color: Kelvo.navy
                    elide: Text.ElideRight
                }
                BrandProgressBar {
                    Layout.fillWidth: true
                    value: ViewLogic.usageFraction(Store.objects, Store.quotaBytes)
                }
                Text {
                    Layout.fillWidth: true
                    text: ViewLogic.identityLine(Store.identity)
                    font: Kelvo.ui(11)
                    color: Kelvo.textMuted
                    elide: Text.ElideMiddle
                }
            }
        }
    }
}
