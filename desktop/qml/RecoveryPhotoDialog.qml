// The choice of the photo that recovers the account's access.
import QtQuick
import QtQuick.Dialogs
import Kelvo

FileDialog {
    title: "Scegli la foto che userai per recuperare l'accesso"
    fileMode: FileDialog.OpenFile
    currentFolder: ViewLogic.picturesFolder()
    nameFilters: ViewLogic.imageNameFilters()
    onAccepted: if (selectedFile.toString().length > 0) Store.setRecoveryPhoto(selectedFile)
}
