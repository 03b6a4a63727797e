// The account menu of the files pane: the users (for an administrator), the transfer page, the
// password, the recovery photo, the file manager, "Aggiorna" and "Disconnetti". The entries that open
// something of the pane's ask for it with their signal.
import QtQuick
import Kelvo

BrandMenu {
    id: menu
    objectName: "accountMenu"

    signal usersChosen()
    signal pageChosen()
    signal passwordChosen()
    signal recoveryPhotoChosen()
    signal disconnectChosen()

    // popupBelow opens the menu under `button`, right-aligned with it.
    function popupBelow(button) { menu.popup(button, button.width - menu.width, button.height + 6) }

    BrandMenuItem {
        visible: Store.isAdmin
        height: visible ? implicitHeight : 0
        text: "Gestione utenti…"
        onTriggered: menu.usersChosen()
    }
    BrandMenuSeparator { visible: Store.isAdmin; height: visible ? implicitHeight : 0 }
    BrandMenuItem { text: "La mia pagina Transfer…"; onTriggered: menu.pageChosen() }
    BrandMenuItem { text: "Cambia password…"; onTriggered: menu.passwordChosen() }
    BrandMenuItem { text: "Foto di recupero…"; onTriggered: menu.recoveryPhotoChosen() }
    BrandMenuSeparator {}
    BrandMenuItem {
        text: Store.finderEnabled ? "Rimuovi dal gestore file" : "Mostra nel gestore file"
        onTriggered: Store.finderEnabled ? Store.disableFinder() : Store.enableFinder()
    }
    BrandMenuItem { text: "Aggiorna"; onTriggered: StoreTasks.refresh(Store) }
    BrandMenuSeparator {}
    BrandMenuItem { objectName: "disconnectEntry"; text: "Disconnetti"; onTriggered: menu.disconnectChosen() }
}
