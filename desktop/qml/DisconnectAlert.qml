// The confirmation before signing out.
import QtQuick
import Kelvo

BrandAlert {
    objectName: "disconnectAlert"
    title: "Disconnettermi?"
    message: "La sincronizzazione si ferma finché non accedi di nuovo. I file restano al sicuro in nuvola."
    confirmText: "Disconnetti"
    destructive: true
    onConfirmed: Store.disconnect()
}
