// The name of a new folder in the folder shown; `ask` opens it with an empty field.
import QtQuick
import Kelvo

BrandAlert {
    id: alert
    objectName: "newFolderAlert"
    title: "Nuova cartella"
    withField: true
    placeholder: "Nome"
    confirmText: "Crea"
    onConfirmed: Store.createFolder(fieldText)

    function ask() {
        alert.fieldText = ""
        alert.open()
    }
}
