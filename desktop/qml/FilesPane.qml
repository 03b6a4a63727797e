// The files pane: header, breadcrumb, the list (or search results, or the empty placeholder)
// with its drop target, the transfers strip and the notice bar; it owns the sign-out and
// new-folder alerts and presents the sheets.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Kelvo

Rectangle {
    id: pane
    objectName: "filesPane"
    property string search: ""
    property bool dropActive: false
    property bool showUsers: false
    property bool showPassword: false
    property bool showPage: false
    property bool confirmingDisconnect: false
    property bool newFolder: false
    property string newFolderName: ""
    property string selectedFolder: ""

    color: Kelvo.cream

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // --- header ---
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 18
            Layout.rightMargin: 18
            Layout.topMargin: 13
            Layout.bottomMargin: 13
            spacing: 12

            Text {
                text: "I miei file"
                font: Kelvo.display(22, Font.Bold)
                color: Kelvo.navy
            }
            SyncBadge {}
            Item { Layout.fillWidth: true }

            Rectangle {
                objectName: "searchBox"
                implicitWidth: searchRow.implicitWidth + 24
                implicitHeight: searchRow.implicitHeight + 12
                radius: height / 2
                color: Kelvo.surface
                border.color: searchField.activeFocus ? Kelvo.blueLight : Kelvo.border
                border.width: 1
                Row {
                    id: searchRow
                    anchors.centerIn: parent
                    spacing: 6
                    SymbolIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: "magnifyingglass"
                        color: Kelvo.textMuted
                        size: 13
                    }
                    TextField {
                        id: searchField
                        objectName: "searchField"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 140
                        padding: 0
                        background: null
                        placeholderText: "Cerca"
                        placeholderTextColor: Kelvo.textMuted
                        font: Kelvo.ui(13)
                        color: Kelvo.navy
                        selectByMouse: true
                        onTextChanged: pane.search = text
                    }
                }
            }
            SecondaryPillStyle {
                objectName: "newFolderButton"
                symbol: "folder.badge.plus"
                text: "Cartella"
                onClicked: {
                    pane.newFolderName = ""
                    pane.newFolder = true
                }
            }
            PillButtonStyle {
                objectName: "uploadButton"
                symbol: "plus"
                text: "Carica"
                backgroundColor: Kelvo.blue
                foregroundColor: "white"
                onClicked: filesDialog.open()
            }
            AbstractButton {
                id: accountButton
                objectName: "accountMenuButton"
                implicitWidth: 28
                implicitHeight: 28
                hoverEnabled: true
                contentItem: SymbolIcon {
                    symbol: "ellipsis.circle"
                    color: accountButton.hovered ? Kelvo.blue : Kelvo.textSecondary
                    size: 22
                    fillMode: Image.Pad
                }
                onClicked: accountMenu.popup(accountButton, accountButton.width - accountMenu.width, accountButton.height + 6)
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Kelvo.borderSoft }

        // --- breadcrumb ---
        RowLayout {
            objectName: "breadcrumb"
            visible: pane.search.length === 0
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 4

            LinkButton {
                readonly property bool current: Store.breadcrumb.length === 0
                text: "Home"
                font: Kelvo.ui(12, current ? Font.DemiBold : Font.Normal)
                color: current ? Kelvo.navy : Kelvo.blue
                onClicked: Store.currentPrefix = Store.homePrefix
            }
            Repeater {
                model: Store.breadcrumb
                delegate: Row {
                    required property string modelData
                    required property int index
                    readonly property bool last: index === Store.breadcrumb.length - 1
                    spacing: 4
                    SymbolIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: "chevron.right"
                        color: Kelvo.textMuted
                        size: 10
                    }
                    LinkButton {
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData
                        font: Kelvo.ui(12, last ? Font.DemiBold : Font.Normal)
                        color: last ? Kelvo.navy : Kelvo.blue
                        onClicked: Store.navigate(index + 1)
                    }
                }
            }
            Item { Layout.fillWidth: true }
        }

        // --- list area ---
        Item {
            id: listArea
            objectName: "listArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            DriveListModel {
                id: rows
                store: Store
                search: pane.search
            }

            ListView {
                id: list
                objectName: "fileList"
                anchors.fill: parent
                visible: pane.search.length > 0 || !rows.empty
                model: rows
                boundsBehavior: Flickable.StopAtBounds
                reuseItems: false
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: Loader {
                    id: rowLoader
                    required property string kind
                    required property string name
                    required property var object
                    required property string details
                    required property string symbol
                    required property string folder
                    required property string sizeText
                    required property string dateText
                    width: ListView.view.width
                    sourceComponent: kind === "folder" ? folderRow : fileRow

                    // The row divider, indented past the symbol.
                    Rectangle {
                        z: 1
                        anchors.bottom: parent.bottom
                        x: 52
                        width: parent.width - 52
                        height: 1
                        color: Kelvo.borderSoft
                    }

                    Component {
                        id: folderRow
                        FolderRow {
                            name: rowLoader.name
                            details: rowLoader.details
                            selected: pane.selectedFolder
                            onSelect: (folderName) => pane.selectedFolder = folderName
                        }
                    }
                    Component {
                        id: fileRow
                        FileRow {
                            object: rowLoader.object
                            name: rowLoader.name
                            typeSymbol: rowLoader.symbol
                            folder: rowLoader.folder
                            sizeText: rowLoader.sizeText
                            dateText: rowLoader.dateText
                        }
                    }
                }
            }

            // The empty-folder placeholder.
            ColumnLayout {
                objectName: "emptyPlaceholder"
                anchors.centerIn: parent
                visible: pane.search.length === 0 && rows.empty
                spacing: 10
                KelvoMarkShape {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 84
                    Layout.preferredHeight: 60
                    part: KelvoMarkShape.Cloud
                    color: Kelvo.chipBlue
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Cartella vuota"
                    font: Kelvo.ui(15)
                    color: Kelvo.textSecondary
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Trascina qui i file, o usa Carica."
                    font: Kelvo.ui(13)
                    color: Kelvo.textMuted
                }
            }

            // Files and folders dragged from the file manager.
            DropArea {
                id: dropArea
                objectName: "dropArea"
                anchors.fill: parent
                keys: ["text/uri-list"]
                onEntered: (drag) => {
                    if (drag.hasUrls) {
                        drag.accept(Qt.CopyAction)
                        pane.dropActive = true
                    }
                }
                onExited: pane.dropActive = false
                onDropped: (drop) => {
                    pane.dropActive = false
                    if (drop.hasUrls) {
                        Store.upload(drop.urls)
                        drop.accept(Qt.CopyAction)
                    }
                }
            }
            DashedHighlight {
                objectName: "dropHighlight"
                anchors.fill: parent
                anchors.margins: 10
                visible: pane.dropActive
            }
        }

        // --- transfers ---
        Rectangle {
            visible: Store.transfers.length > 0
            Layout.fillWidth: true
            implicitHeight: 1
            color: Kelvo.borderSoft
        }
        TransfersView {
            visible: Store.transfers.length > 0
            Layout.fillWidth: true
        }

        // --- notice bar ---
        Rectangle {
            objectName: "noticeBar"
            visible: Store.finderMessage.length > 0
            Layout.fillWidth: true
            implicitHeight: notice.implicitHeight + 12
            color: Kelvo.sectionBlue
            Rectangle { width: parent.width; height: 1; color: Kelvo.borderSoft }
            Text {
                id: notice
                anchors.fill: parent
                anchors.margins: 6
                anchors.leftMargin: 18
                anchors.rightMargin: 18
                text: Store.finderMessage
                font: Kelvo.ui(12)
                color: Kelvo.textSecondary
                wrapMode: Text.Wrap
                verticalAlignment: Text.AlignVCenter
            }
        }
    }

    // --- account menu ---
    BrandMenu {
        id: accountMenu
        objectName: "accountMenu"
        BrandMenuItem {
            visible: Store.isAdmin
            height: visible ? implicitHeight : 0
            text: "Gestione utenti…"
            onTriggered: pane.showUsers = true
        }
        BrandMenuSeparator { visible: Store.isAdmin; height: visible ? implicitHeight : 0 }
        BrandMenuItem { text: "La mia pagina Transfer…"; onTriggered: pane.showPage = true }
        BrandMenuItem { text: "Cambia password…"; onTriggered: pane.showPassword = true }
        BrandMenuItem { text: "Foto di recupero…"; onTriggered: recoveryDialog.open() }
        BrandMenuSeparator {}
        BrandMenuItem {
            text: Store.finderEnabled ? "Rimuovi dal Finder" : "Mostra nel Finder"
            onTriggered: Store.finderEnabled ? Store.disableFinder() : Store.enableFinder()
        }
        BrandMenuItem { text: "Aggiorna"; onTriggered: StoreTasks.refresh(Store) }
        BrandMenuSeparator {}
        BrandMenuItem { text: "Disconnetti"; onTriggered: pane.confirmingDisconnect = true }
    }

    // --- file choices ---
    FileDialog {
        id: filesDialog
        fileMode: FileDialog.OpenFiles
        currentFolder: ViewLogic.homeFolder()
        onAccepted: Store.upload(selectedFiles)
    }
    FileDialog {
        id: recoveryDialog
        title: "Scegli la foto che userai per recuperare l'accesso"
        fileMode: FileDialog.OpenFile
        currentFolder: ViewLogic.picturesFolder()
        nameFilters: ViewLogic.imageNameFilters()
        onAccepted: if (selectedFile.toString().length > 0) Store.setRecoveryPhoto(selectedFile)
    }

    // --- alerts ---
    BrandAlert {
        id: disconnectAlert
        objectName: "disconnectAlert"
        title: "Disconnettermi?"
        message: "La sincronizzazione si ferma finché non accedi di nuovo. I file restano al sicuro in nuvola."
        confirmText: "Disconnetti"
        destructive: true
        onConfirmed: Store.disconnect()
        onClosed: pane.confirmingDisconnect = false
    }
    onConfirmingDisconnectChanged: if (confirmingDisconnect) disconnectAlert.open()

    BrandAlert {
        id: newFolderAlert
        objectName: "newFolderAlert"
        title: "Nuova cartella"
        withField: true
        placeholder: "Nome"
        confirmText: "Crea"
        onConfirmed: Store.createFolder(fieldText)
        onClosed: pane.newFolder = false
        onFieldTextChanged: pane.newFolderName = fieldText
    }
    onNewFolderChanged: if (newFolder) {
        newFolderAlert.fieldText = newFolderName
        newFolderAlert.open()
    }

    // --- sheets (each shown while its flag is set) ---
    SheetLoader {
        objectName: "usersSheet"
        file: "UsersPanel.qml"
        shown: pane.showUsers
        onDismissed: pane.showUsers = false
    }
    SheetLoader {
        objectName: "passwordSheet"
        file: "PasswordSheet.qml"
        shown: pane.showPassword
        onDismissed: pane.showPassword = false
    }
    SheetLoader {
        objectName: "pageSheet"
        file: "PageSheet.qml"
        shown: pane.showPage
        onDismissed: pane.showPage = false
    }
    SheetLoader {
        objectName: "linkSheet"
        file: "LinkSheet.qml"
        shown: Store.createdLink !== undefined && Store.createdLink !== null
        properties: ({ link: Store.createdLink })
        onDismissed: Store.createdLink = undefined
    }
}
