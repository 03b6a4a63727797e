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

    // showUsers, showPassword and showPage present the users panel, the password sheet and the
    // transfer page sheet.
    function showUsers() { usersSheet.open() }
    function showPassword() { passwordSheet.open() }
    function showPage() { pageSheet.open() }

    color: Kelvo.cream

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        FilesHeader {
            id: header
            Layout.fillWidth: true
            onNewFolderClicked: newFolderAlert.ask()
            onUploadClicked: uploadDialog.open()
            onAccountMenuClicked: (button) => accountMenu.popupBelow(button)
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Kelvo.borderSoft }

        Breadcrumb {
            visible: header.search.length === 0
            Layout.fillWidth: true
        }

        Item {
            objectName: "listArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            DriveListModel {
                id: rows
                store: Store
                search: header.search
            }
            FileList {
                anchors.fill: parent
                visible: header.search.length > 0 || !rows.empty
                model: rows
                selectedFolder: pane.selectedFolder
                onFolderSelected: (folderName) => pane.selectedFolder = folderName
            }
            EmptyFolderPlaceholder {
                anchors.centerIn: parent
                visible: header.search.length === 0 && rows.empty
            }
            Text {
                objectName: "noResults"
                anchors.centerIn: parent
                visible: header.search.length > 0 && rows.empty
                text: "Nessun risultato"
                font: Kelvo.ui(15)
                color: Kelvo.textSecondary
            }
            FileDropArea { anchors.fill: parent }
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
        objectName: "linkSheet"
        file: "LinkSheet.qml"
        shown: Store.createdLink !== undefined && Store.createdLink !== null
        properties: ({ link: Store.createdLink })
        onDismissed: Store.createdLink = undefined
    }
}
