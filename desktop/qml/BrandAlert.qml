// A confirmation alert: title, message, an optional text field, a confirming button (red when
// destructive) and "Annulla".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

Popup {
    id: alert
    property string title
    property string message
    property string confirmText: "OK"
    property bool destructive: false
    // withField shows a text field; fieldText is what it holds.
    property bool withField: false
    property string placeholder
    property alias fieldText: input.text

    // confirmed is emitted when the confirming button (or Return) is pressed.
    signal confirmed()

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 22
    width: 380

    // The keyboard starts on the field, if any; otherwise on the confirming button, except in a
    // destructive alert, where it starts on "Annulla" so that Return never destroys anything.
    onOpened: {
        if (withField) {
            input.forceActiveFocus()
            input.selectAll()
        } else if (destructive) {
            cancelButton.forceActiveFocus()
        } else {
            confirmButton.forceActiveFocus()
        }
    }

    function confirm() {
        alert.close()
        alert.confirmed()
    }

    Overlay.modal: Scrim {}
    background: SheetBackground { lightFill: Kelvo.surface }

    contentItem: ColumnLayout {
        spacing: 12
        Text {
            objectName: "alertTitle"
            Layout.fillWidth: true
            text: alert.title
            font: Kelvo.display(17, Font.Bold)
            color: Kelvo.navy
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "alertMessage"
            visible: alert.message.length > 0
            Layout.fillWidth: true
            text: alert.message
            textFormat: Text.PlainText
            font: Kelvo.ui(13)
            color: Kelvo.textSecondary
            wrapMode: Text.Wrap
            lineHeight: 1.1
        }
        TextField {
            id: input
            objectName: "alertField"
            visible: alert.withField
            Layout.fillWidth: true
            placeholderText: alert.placeholder
            placeholderTextColor: Kelvo.textMuted
            font: Kelvo.ui(14)
            color: Kelvo.navy
            selectByMouse: true
            leftPadding: 12
            rightPadding: 12
            topPadding: 8
            bottomPadding: 8
            background: Rectangle {
                radius: 10
                color: Kelvo.cream
                border.color: input.activeFocus ? Kelvo.blueLight : Kelvo.border
                border.width: 1
            }
            onAccepted: alert.confirm()
        }
        RowLayout {
            Layout.topMargin: 6
            spacing: 10
            Item { Layout.fillWidth: true }
            SecondaryPillStyle {
                id: cancelButton
                objectName: "alertCancel"
                text: "Annulla"
                onClicked: alert.close()
                Keys.onReturnPressed: alert.close()
                Keys.onEnterPressed: alert.close()
            }
            PillButtonStyle {
                id: confirmButton
                objectName: "alertConfirm"
                text: alert.confirmText
                backgroundColor: alert.destructive ? Kelvo.systemRed : Kelvo.blue
                onClicked: alert.confirm()
                Keys.onReturnPressed: alert.confirm()
                Keys.onEnterPressed: alert.confirm()
            }
        }
    }
}
