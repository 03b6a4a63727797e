// Shows the sheet in the module's file `file` while `shown`: the file's root is a Popup (see
// BrandSheet.qml), opened once loaded; closing it emits `dismissed`. `properties` are given to
// the sheet when it is made and again whenever they change: `shown` and `properties` often follow
// the same change, and `shown` may be re-evaluated first. A file not (yet) in the module shows
// nothing.
import QtQuick
import Kelvo

Loader {
    id: loader
    property string file
    property bool shown: false
    property var properties: ({})
    signal dismissed()

    // open shows the sheet, for a loader whose `shown` is not bound: the user of such a loader
    // clears `shown` when it is dismissed.
    function open() { shown = true }

    active: shown && ViewLogic.hasView(file)
    onActiveChanged: if (active) setSource(file, properties)
    onLoaded: item.open()
    onPropertiesChanged: {
        if (!item) return
        for (const name in properties) item[name] = properties[name]
    }

    Connections {
        target: loader.item
        ignoreUnknownSignals: true
        function onClosed() { loader.dismissed() }
    }
}
