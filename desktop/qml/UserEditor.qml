// The editor of one user: in create mode name, e-mail, password and the administrator flag; in
// edit mode the name is fixed and e-mail and password may change (an empty field keeps the
// value). It closes once the server accepts; a refusal keeps it open with what was typed and
// shows the server's reason inside the editor, above its buttons.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

BrandSheet {
    id: editor
    objectName: "userEditor"
    // creating: create mode; otherwise `user` (a ManagedUser) is edited.
    property bool creating: true
    property var user: null
    property bool busy: false
    // failure is the reason of the last refused save, shown until the next attempt.
    property string failure
    readonly property string name: creating ? nameField.text : (user ? user.name : "")
    readonly property bool canSave: SheetRules.canSaveUser(creating, busy, name, emailField.text, passwordField.text)

    width: 420
    padding: 22

    onOpened: {
        if (!creating && user) emailField.text = user.email
        if (creating) nameField.field.forceActiveFocus()
        else emailField.field.forceActiveFocus()
    }

    Connections {
        target: Store
        function onNewUserFinished(created) { editor.finished(created) }
        function onCredentialsFinished(accepted) { editor.finished(accepted) }
    }

    function finished(ok) {
        if (!busy) return
        busy = false
        if (ok) close()
        else failure = Store.adminError.length > 0 ? Store.adminError : "Operazione non riuscita."

    }

    function save() {
        if (!canSave) return
        busy = true
        failure = ""
        if (creating) Store.submitNewUser(nameField.text, emailField.text, passwordField.text, adminBox.checked)
        else Store.submitCredentials(name, emailField.text, passwordField.text)
    }

    contentItem: ColumnLayout {
        spacing: 14
        focus: true
        Keys.onReturnPressed: editor.save()
        Keys.onEnterPressed: editor.save()

        Text {
            text: editor.creating ? "Nuovo utente" : "Modifica utente"
            font: Kelvo.display(18, Font.Bold)
            color: Kelvo.navy
        }
        BrandField {
            id: nameField
            objectName: "userNameField"
            visible: editor.creating
            Layout.fillWidth: true
            label: "Nome"
            prompt: "acme (minuscolo, no spazi)"
        }
        RowLayout {
            visible: !editor.creating
            Layout.leftMargin: 15
            spacing: 8
            Text {
                Layout.preferredWidth: 110
                text: "Nome"
                font: Kelvo.ui(13, Font.Medium)
                color: Kelvo.textSecondary
            }
            Text {
                objectName: "fixedUserName"
                text: editor.name
                font: Kelvo.ui(14)
                color: Kelvo.navy
            }
        }
        BrandField {
            id: emailField
            objectName: "userEmailField"
            Layout.fillWidth: true
            label: "Email"
            prompt: "nome@esempio.ch"
        }
        BrandSecureField {
            id: passwordField
            objectName: "userPasswordField"
            Layout.fillWidth: true
            label: editor.creating ? "Password" : "Nuova password"
        }
        CheckBox {
            id: adminBox
            objectName: "adminCheckBox"
            visible: editor.creating
            padding: 0
            spacing: 8
            indicator: Rectangle {
                implicitWidth: 18
                implicitHeight: 18
                y: (adminBox.height - height) / 2
                radius: 5
                color: adminBox.checked ? Kelvo.blue : Kelvo.surface
                border.color: adminBox.checked ? Kelvo.blue : Kelvo.border
                border.width: 1
                Text {
                    anchors.centerIn: parent
                    visible: adminBox.checked
                    text: "✓"
                    font: Kelvo.ui(12, Font.Bold)
                    color: "white"
                }
            }
            contentItem: Text {
                leftPadding: adminBox.indicator.width + adminBox.spacing
                text: "Amministratore"
                font: Kelvo.ui(13)
                color: Kelvo.textSecondary
                verticalAlignment: Text.AlignVCenter
            }
        }
        Text {
            objectName: "userEditorError"
            visible: editor.failure.length > 0
            Layout.fillWidth: true
            text: editor.failure
            textFormat: Text.PlainText
            font: Kelvo.ui(12)
            color: Kelvo.systemRed
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 14
            Item { Layout.fillWidth: true }
            LinkButton {
                objectName: "cancelUserEditor"
                text: "Annulla"
                font: Kelvo.ui(13)
                color: Kelvo.textSecondary
                onClicked: editor.close()
            }
            PillButtonStyle {
                objectName: "saveUser"
                text: editor.creating ? "Crea" : "Salva"
                enabled: editor.canSave
                onClicked: editor.save()
            }
        }
    }
}
