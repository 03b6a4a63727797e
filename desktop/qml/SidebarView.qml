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
            Layout.fillWidth: true
            icon: "folder.fill"
            label: "I miei file"
            active: true
            onClicked: Store.currentPrefix = Store.homePrefix
        }
        SidebarItem { Layout.fillWidth: true; icon: "person.2"; label: "Condivisi"; soon: true }
        SidebarItem { Layout.fillWidth: true; icon: "link"; label: "I miei link"; soon: true }
        SidebarItem { Layout.fillWidth: true; icon: "clock"; label: "Recenti"; soon: true }
        SidebarItem { Layout.fillWidth: true; icon: "trash"; label: "Cestino"; soon: true }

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
