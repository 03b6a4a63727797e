// The choice of files to upload into the folder shown.
import QtQuick
import QtQuick.Dialogs
import Kelvo

FileDialog {
    fileMode: FileDialog.OpenFiles
    currentFolder: ViewLogic.homeFolder()
    onAccepted: Store.upload(selectedFiles)
}
