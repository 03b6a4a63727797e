// The sign-in screen: e-mail and password, an optional server, and the recovery photo.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Kelvo

Rectangle {
    id: view
    objectName: "connectView"
    property bool showServer: false
    // roomy: tall enough for the screen's full spacing; shorter windows (down to the minimum,
    // with the server field and an error shown) get tighter spacing and a smaller mark, and the
    // screen scrolls if even that is too tall.
    readonly property bool roomy: height >= 620

    gradient: Gradient {
        GradientStop { position: 0; color: Kelvo.sectionBlue }
        GradientStop { position: 1; color: Kelvo.cream }
    }

    function signIn() {
        if (ViewLogic.canSignIn(Store.busy, Store.email, Store.password))
            Store.login()
    }

    // Return signs in wherever the focus is: the fields act on it themselves, every other item
    // passes it up to here.
    focus: true
    Keys.onReturnPressed: signIn()
    Keys.onEnterPressed: signIn()

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight)
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height  // never steal a drag that selects text when all fits
        ScrollBar.vertical: ScrollBar {
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: column
            width: scroller.width
            height: scroller.contentHeight
            spacing: view.roomy ? 20 : 10

            Item { Layout.fillHeight: true }

            KelvoMarkShape {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: view.roomy ? 72 : 52
                Layout.preferredHeight: view.roomy ? 72 : 52
                part: KelvoMarkShape.Both
                color: Kelvo.blue
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                textFormat: Text.StyledText
                font: Kelvo.display(40, Font.ExtraBold, -1)
                text: "<font color='" + Kelvo.navy + "'>kelvo </font><font color='" + Kelvo.blue + "'>drive</font>"
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "Una cartella che vive in nuvola."
                font: Kelvo.ui(16)
                color: Kelvo.textSecondary
            }

            ColumnLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 360
                Layout.preferredWidth: 360
                spacing: 10

                BrandField {
                    id: emailField
                    objectName: "emailField"
                    Layout.fillWidth: true
                    label: "Email"
                    prompt: "nome@esempio.ch"
                    text: Store.email
                    field.onTextEdited: Store.email = field.text
                    field.onAccepted: view.signIn()
                    Component.onCompleted: field.forceActiveFocus()
                }
                BrandSecureField {
                    objectName: "passwordField"
                    Layout.fillWidth: true
                    label: "Password"
                    text: Store.password
                    field.onTextEdited: Store.password = field.text
                    field.onAccepted: view.signIn()
                }
                BrandField {
                    objectName: "serverField"
                    visible: view.showServer
                    Layout.fillWidth: true
                    label: "Server"
                    prompt: "host:porta"
                    text: Store.server
                    field.onTextEdited: Store.server = field.text
                    field.onAccepted: view.signIn()
                }
                LinkButton {
                    objectName: "changeServer"
                    visible: !view.showServer
                    Layout.alignment: Qt.AlignRight
                    text: "Cambia server…"
                    font: Kelvo.ui(12)
                    color: Kelvo.textMuted
                    onClicked: view.showServer = true
                }
            }

            Text {
                objectName: "errorText"
                visible: Store.errorMessage.length > 0
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 360
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: Store.errorMessage
                font: Kelvo.ui(13)
                color: Kelvo.systemRed
            }

            PillButtonStyle {
                id: signInButton
                objectName: "signInButton"
                Layout.alignment: Qt.AlignHCenter
                backgroundColor: Kelvo.blue
                foregroundColor: "white"
                enabled: ViewLogic.canSignIn(Store.busy, Store.email, Store.password)
                text: "Accedi"
                labelFont: Kelvo.ui(15, Font.DemiBold)
                contentItem: Item {
                    implicitWidth: 160
                    implicitHeight: 22
                    BusyIndicator {
                        anchors.centerIn: parent
                        visible: Store.busy
                        running: Store.busy
                        width: 22
                        height: 22
                        palette.dark: "white"
                    }
                    Text {
                        anchors.centerIn: parent
                        visible: !Store.busy
                        text: "Accedi"
                        font: Kelvo.ui(15, Font.DemiBold)
                        color: "white"
                    }
                }
                onClicked: view.signIn()
            }

            LinkButton {
                objectName: "recoverButton"
                Layout.alignment: Qt.AlignHCenter
                enabled: ViewLogic.canRecover(Store.email)
                text: "Password dimenticata? Entra con la foto di recupero"
                font: Kelvo.ui(12)
                color: Kelvo.blue
                onClicked: photoDialog.open()
            }

            Item { Layout.fillHeight: true }

            Text {
                objectName: "footer"
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 18
                text: "🇨🇭 Fatto e ospitato in Svizzera"
                font: Kelvo.ui(12)
                color: Kelvo.textMuted
            }
        }
    }

    FileDialog {
        id: photoDialog
        title: "Scegli la TUA foto di recupero (il file originale, byte per byte)"
        fileMode: FileDialog.OpenFile
        currentFolder: ViewLogic.picturesFolder()
        nameFilters: ViewLogic.imageNameFilters()
        onAccepted: if (selectedFile.toString().length > 0) Store.recoverWithPhoto(selectedFile)
    }
}
