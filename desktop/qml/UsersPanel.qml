// The users panel of administrators: the server's users, "Nuovo utente", and the editor for one
// user. The list is reloaded each time the panel opens; failures show in red above it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

BrandSheet {
    id: panel
    objectName: "usersPanel"
    // editor is the open UserEditor, if any.
    property var editor: null

    width: 560
    height: 460
    padding: 0

    onOpened: Store.loadUsers()

    // openEditor shows the editor in create mode, or in edit mode for `user`.
    function openEditor(user) {
        editor = editorComponent.createObject(panel.contentItem, user ? { creating: false, user: user } : { creating: true })
        editor.open()
    }

    Component {
        id: editorComponent
        UserEditor {
            onClosed: {
                panel.editor = null
                destroy()
            }
        }
    }

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 18
            spacing: 12
            Text {
                text: "Utenti"
                font: Kelvo.display(20, Font.Bold)
                color: Kelvo.navy
            }
            Item { Layout.fillWidth: true }
            PillButtonStyle {
                objectName: "newUserButton"
                symbol: "person.badge.plus"
                text: "Nuovo utente"
                leftPadding: 16
                rightPadding: 18
                onClicked: panel.openEditor(null)
            }
            LinkButton {
                objectName: "closeUsersPanel"
                text: "Chiudi"
                font: Kelvo.ui(13)
                color: Kelvo.textSecondary
                onClicked: panel.close()
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Kelvo.borderSoft }
        Text {
            objectName: "adminError"
            visible: Store.adminError.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 18
            Layout.rightMargin: 18
            Layout.topMargin: 8
            text: Store.adminError
            font: Kelvo.ui(12)
            color: Kelvo.systemRed
            wrapMode: Text.Wrap
        }
        ListView {
            objectName: "userList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: Store.users
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: Item {
                required property var modelData
                width: ListView.view.width
                implicitHeight: userRow.implicitHeight + 1
                UserRow {
                    id: userRow
                    width: parent.width
                    user: parent.modelData
                    onEdit: panel.openEditor(parent.modelData)
                }
                Rectangle {
                    anchors.bottom: parent.bottom
                    x: 52
                    width: parent.width - 52
                    height: 1
                    color: Kelvo.borderSoft
                }
            }
        }
    }
}
