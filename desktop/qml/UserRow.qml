// One user in the users panel: symbol, name (with the "admin" tag), e-mail, "Modifica" and a menu
// that grants or withdraws administration and deletes the user (at once, without asking).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

Item {
    id: row
    // user is the ManagedUser shown.
    required property var user
    signal edit()

    implicitHeight: layout.implicitHeight + 18

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        spacing: 12

        Item {
            Layout.preferredWidth: 26
            implicitHeight: 26
            SymbolIcon {
                anchors.centerIn: parent
                symbol: row.user.admin ? "person.badge.shield.checkmark" : "person.crop.circle"
                color: row.user.admin ? Kelvo.blue : Kelvo.textSecondary
                size: 20
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                spacing: 6
                Text {
                    Layout.maximumWidth: 260
                    text: row.user.name
                    font: Kelvo.ui(14, Font.Medium)
                    color: Kelvo.navy
                    elide: Text.ElideRight
                }
                Rectangle {
                    objectName: "adminTag"
                    visible: row.user.admin
                    implicitWidth: tag.implicitWidth + 12
                    implicitHeight: tag.implicitHeight + 2
                    radius: height / 2
                    color: Kelvo.chipBlue
                    Text {
                        id: tag
                        anchors.centerIn: parent
                        text: "admin"
                        font: Kelvo.ui(10, Font.DemiBold)
                        color: Kelvo.blue
                    }
                }
            }
            Text {
                Layout.fillWidth: true
                text: SheetRules.emailLine(row.user.email)
                font: Kelvo.ui(11.5)
                color: Kelvo.textMuted
                elide: Text.ElideRight
            }
        }
        LinkButton {
            objectName: "editUser_" + row.user.name
            text: "Modifica"
            font: Kelvo.ui(12)
            color: Kelvo.blue
            onClicked: row.edit()
        }
        AbstractButton {
            id: menuButton
            objectName: "userMenu_" + row.user.name
            Layout.preferredWidth: 28
            implicitHeight: 28
            hoverEnabled: true
            opacity: down ? 0.55 : hovered ? 0.8 : 1
            contentItem: Item {
                SymbolIcon {
                    anchors.centerIn: parent
                    symbol: "ellipsis.circle"
                    color: Kelvo.textSecondary
                    size: 18
                }
            }
            onClicked: menu.popup(menuButton, menuButton.width - menu.width, menuButton.height + 4)
        }
    }

    BrandMenu {
        id: menu
        implicitWidth: 180
        BrandMenuItem {
            objectName: "toggleAdmin"
            text: SheetRules.adminToggleLabel(row.user.admin)
            onTriggered: Store.setAdmin(row.user.name, !row.user.admin)
        }
        BrandMenuSeparator {}
        BrandMenuItem {
            objectName: "deleteUser"
            text: "Elimina"
            destructive: true
            onTriggered: Store.deleteUser(row.user.name)
        }
    }
}
