// The files pane: header, breadcrumb, the list (or search results, or the empty placeholder)
// with its drop target, the transfers strip and the notice bar; it owns the account menu, the
// sign-out and new-folder alerts and presents the sheets.
import QtQuick
import QtQuick.Layouts
import Kelvo

Rectangle {
    id: pane
    objectName: "filesPane"
    property string selectedFolder: ""
    // place is what the pane shows, chosen in the sidebar: "files" (the folder shown), "recent",
    // "shared", "links" or "trash". A search covers the whole account wherever it is typed.
    property string place: "files"
    // selectedFile is the key of the file shown selected after "Recenti" opened it in its folder.
    property string selectedFile: ""
    readonly property var titles: ({ files: "I miei file", recent: "Recenti", shared: "Condivisi",
                                     links: "I miei link", trash: "Cestino" })
    readonly property bool searching: header.search.length > 0
    // views are the files of the places that are not lists of files.
    readonly property var views: ({ shared: "SharedView.qml", links: "LinksView.qml", trash: "TrashView.qml" })

    onPlaceChanged: selectedFile = ""

    // showFile shows the folder holding `key`, with the file selected.
    function showFile(key) {
        header.clearSearch()
        place = "files"
        Store.currentPrefix = ViewLogic.folderPrefix(key)
        selectedFile = key
    }

    // showUsers, showPassword and showPage present the users panel, the password sheet and the
    // transfer page sheet.
    function showUsers() { usersSheet.open() }
    function showPassword() { passwordSheet.open() }
    function showPage() { pageSheet.open() }
    // showVersions presents the earlier versions of the file `object`.
    function showVersions(object) {
        versionsSheet.properties = { object: object }
        versionsSheet.open()
    }

    color: Kelvo.cream

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        FilesHeader {
            id: header
            Layout.fillWidth: true
            title: pane.titles[pane.place]
            folderActions: pane.place === "files"
            onNewFolderClicked: newFolderAlert.ask()
            onUploadClicked: uploadDialog.open()
            onAccountMenuClicked: (button) => accountMenu.popupBelow(button)
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Kelvo.borderSoft }

        Breadcrumb {
            visible: !pane.searching && pane.place === "files"
            Layout.fillWidth: true
        }

        Item {
            objectName: "listArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            // The lists of files: the folder shown, the recent files, or the search's results.
            readonly property bool listsFiles: pane.searching || pane.place === "files" || pane.place === "recent"

            DriveListModel {
                id: rows
                store: Store
                search: header.search
                recent: pane.place === "recent"
            }
            FileList {
                anchors.fill: parent
                visible: parent.listsFiles && !rows.empty
                model: rows
                selectedFolder: pane.selectedFolder
                onFolderSelected: (folderName) => pane.selectedFolder = folderName
                selectedFile: pane.selectedFile
                onFileOpened: (key) => pane.showFile(key)
                onVersionsRequested: (object) => pane.showVersions(object)
            }
            EmptyFolderPlaceholder {
                anchors.centerIn: parent
                visible: !pane.searching && pane.place === "files" && rows.empty
            }
            Text {
                objectName: "noResults"
                anchors.centerIn: parent
                visible: parent.listsFiles && (pane.searching || pane.place === "recent") && rows.empty
                text: pane.searching ? "Nessun risultato" : "Nessun file, per ora."
                font: Kelvo.ui(15)
                color: Kelvo.textSecondary
            }
            Loader {
                id: placeView
                objectName: "placeView"
                anchors.fill: parent
                active: !pane.searching && pane.views[pane.place] !== undefined
                source: active ? pane.views[pane.place] : ""
            }
            Connections {
                target: placeView.item
                ignoreUnknownSignals: true
                function onLinksRequested() { pane.place = "links" }
            }
            FileDropArea {
                anchors.fill: parent
                enabled: pane.place === "files"
            }
        }

        Rectangle {
            visible: !transfers.empty
            Layout.fillWidth: true
            implicitHeight: 1
            color: Kelvo.borderSoft
        }
        TransfersView {
            id: transfers
            visible: !empty
            Layout.fillWidth: true
        }

        NoticeBar { Layout.fillWidth: true }
    }

    AccountMenu {
        id: accountMenu
        onUsersChosen: usersSheet.open()
        onPageChosen: pageSheet.open()
        onPasswordChosen: passwordSheet.open()
        onRecoveryPhotoChosen: recoveryPhotoDialog.open()
        onDisconnectChosen: disconnectAlert.open()
    }
    UploadDialog { id: uploadDialog }
    RecoveryPhotoDialog { id: recoveryPhotoDialog }
    DisconnectAlert { id: disconnectAlert }
    NewFolderAlert { id: newFolderAlert }

    SheetLoader {
        id: usersSheet
        objectName: "usersSheet"
        file: "UsersPanel.qml"
        onDismissed: shown = false
    }
    SheetLoader {
        id: passwordSheet
        objectName: "passwordSheet"
        file: "PasswordSheet.qml"
        onDismissed: shown = false
    }
    SheetLoader {
        id: pageSheet
        objectName: "pageSheet"
        file: "PageSheet.qml"
        onDismissed: shown = false
    }
    SheetLoader {
        id: versionsSheet
        objectName: "versionsSheetLoader"
        file: "VersionsSheet.qml"
        onDismissed: shown = false
    }
    SheetLoader {
        objectName: "linkSheet"
        file: "LinkSheet.qml"
        shown: Store.createdLink !== undefined && Store.createdLink !== null
        properties: ({ link: Store.createdLink })
        onDismissed: Store.createdLink = undefined
    }
}
