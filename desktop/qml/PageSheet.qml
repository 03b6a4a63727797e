// The sheet that edits the user's transfer page: handle, title and background scene. It loads
// the saved page each time it is shown; "Salva" (and Return) saves and stays open.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

BrandSheet {
    id: sheet
    objectName: "pageSheetView"
    // message is the result of the last save or copy ("" for none).
    property string message: ""
    property bool saving: false

    width: 400
    padding: 22

    onOpened: {
        handleField.forceActiveFocus()
        Store.fetchPage()
    }

    // The edited page starts empty and takes the saved one when it arrives.
    Connections {
        target: Store
        function onPageChanged() {
            handleField.text = Store.page.handle
            titleField.text = Store.page.title
            scenePicker.currentIndex = SheetRules.sceneIndex(Store.page.scene)
        }
        function onPageSaveFinished(error) {
            if (!sheet.saving) return
            sheet.message = SheetRules.pageSaveMessage(error)
            sheet.saving = false
        }
    }

    function save() {
        if (saving) return
        saving = true
        Store.submitPage(handleField.text, titleField.text, scenePicker.currentIndex)
    }

    contentItem: ColumnLayout {
        spacing: 16
        focus: true
        Keys.onReturnPressed: sheet.save()
        Keys.onEnterPressed: sheet.save()

        Text {
            text: "La mia pagina Transfer"
            font: Kelvo.display(18, Font.Bold)
            color: Kelvo.navy
        }
        Text {
            Layout.fillWidth: true
            text: "Una pagina di invio file con il tuo nome: la personalizzi qui, la condividi come biglietto da visita."
            font: Kelvo.ui(12.5)
            color: Kelvo.textSecondary
            wrapMode: Text.Wrap
            lineHeight: 1.1
        }
        RowLayout {
            spacing: 6
            SheetTextField {
                id: handleField
                objectName: "handleField"
                Layout.preferredWidth: 160
                placeholderText: "nome"
            }
            Text {
                text: Store.pageHostSuffix
                font: Kelvo.ui(13, Font.DemiBold)
                color: Kelvo.textSecondary
            }
        }
        SheetTextField {
            id: titleField
            objectName: "titleField"
            Layout.fillWidth: true
            placeholderText: "Titolo mostrato (es. Studio Pernice)"
        }
        RowLayout {
            spacing: 10
            Text {
                text: "Sfondo"
                font: Kelvo.ui(13, Font.Medium)
                color: Kelvo.textSecondary
            }
            ComboBox {
                id: scenePicker
                objectName: "scenePicker"
                Layout.fillWidth: true
                model: SheetRules.scenes()
                font: Kelvo.ui(13)
                background: Rectangle {
                    implicitHeight: 34
                    radius: 9
                    color: scenePicker.pressed ? Kelvo.chipBlue : Kelvo.surface
                    border.color: scenePicker.activeFocus ? Kelvo.blueLight : Kelvo.border
                    border.width: 1
                }
                contentItem: Text {
                    leftPadding: 12
                    text: scenePicker.displayText
                    font: scenePicker.font
                    color: Kelvo.navy
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                indicator: SymbolIcon {
                    x: scenePicker.width - width - 12
                    anchors.verticalCenter: parent.verticalCenter
                    rotation: 90
                    symbol: "chevron.right"
                    color: Kelvo.textSecondary
                    size: 12
                }
                delegate: ItemDelegate {
                    required property int index
                    required property string modelData
                    width: ListView.view ? ListView.view.width : implicitWidth
                    highlighted: scenePicker.highlightedIndex === index
                    contentItem: Text {
                        text: modelData
                        font: Kelvo.ui(13)
                        color: Kelvo.navy
                    }
                    background: Rectangle {
                        radius: 7
                        color: highlighted ? Kelvo.chipBlue : "transparent"
                    }
                }
                popup.background: Rectangle {
                    radius: 10
                    color: Kelvo.surface
                    border.color: Kelvo.border
                }
            }
        }
        Text {
            objectName: "pageMessage"
            visible: sheet.message.length > 0
            Layout.fillWidth: true
            text: sheet.message
            font: Kelvo.ui(12)
            color: SheetRules.isSuccess(sheet.message) ? Kelvo.syncedGreen : Kelvo.systemRed
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 2
            spacing: 10
            SecondaryPillStyle {
                objectName: "copyPageLink"
                visible: SheetRules.canCopyPageLink(handleField.text)
                symbol: "link"
                text: "Copia link"
                onClicked: {
                    Store.copyToClipboard(Store.pageAddress(handleField.text))
                    sheet.message = SheetRules.pageLinkCopiedMessage()
                }
            }
            Item { Layout.fillWidth: true }
            SecondaryPillStyle {
                objectName: "closePageSheet"
                text: "Chiudi"
                onClicked: sheet.close()
            }
            PillButtonStyle {
                objectName: "savePage"
                text: "Salva"
                enabled: !sheet.saving
                onClicked: sheet.save()
            }
        }
    }
}
