// The sheet that changes the account's password: the new one twice, at least 8 characters.
// "Salva" (and Return) sends it; the sheet closes once the server accepts it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

BrandSheet {
    id: sheet
    objectName: "passwordSheetView"
    property bool busy: false
    readonly property alias password: passwordField.text
    readonly property alias confirm: confirmField.text
    readonly property bool canSave: SheetRules.canSavePassword(busy, password, confirm)

    width: 400
    padding: 22

    onOpened: passwordField.field.forceActiveFocus()

    Connections {
        target: Store
        function onPasswordChangeFinished(accepted) {
            if (!sheet.busy) return
            sheet.busy = false
            if (accepted) sheet.close()
        }
    }

    function save() {
        if (!canSave) return
        busy = true
        Store.submitPasswordChange(password)
    }

    contentItem: ColumnLayout {
        spacing: 14
        focus: true
        Keys.onReturnPressed: sheet.save()
        Keys.onEnterPressed: sheet.save()

        Text {
            text: "Cambia password"
            font: Kelvo.display(18, Font.Bold)
            color: Kelvo.navy
        }
        BrandSecureField {
            id: passwordField
            objectName: "newPasswordField"
            Layout.fillWidth: true
            label: "Nuova password"
        }
        BrandSecureField {
            id: confirmField
            objectName: "confirmPasswordField"
            Layout.fillWidth: true
            label: "Conferma"
        }
        Text {
            objectName: "passwordMismatch"
            visible: SheetRules.passwordMismatch(sheet.password, sheet.confirm)
            text: "Le password non coincidono."
            font: Kelvo.ui(12)
            color: Kelvo.systemRed
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 14
            Item { Layout.fillWidth: true }
            LinkButton {
                objectName: "cancelPassword"
                text: "Annulla"
                font: Kelvo.ui(13)
                color: Kelvo.textSecondary
                onClicked: sheet.close()
            }
            PillButtonStyle {
                objectName: "savePassword"
                text: "Salva"
                enabled: sheet.canSave
                onClicked: sheet.save()
            }
        }
    }
}
