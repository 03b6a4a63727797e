// The frameless window the tray icon opens: MenuBarView, hidden again when it loses the focus.
import QtQuick
import QtQuick.Window
import Kelvo

Window {
    id: panel
    objectName: "trayPanel"
    // openMainWindow and quit pass on the view's requests.
    signal openMainWindow()
    signal quit()

    title: "Kelvo Drive"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "transparent"
    width: view.implicitWidth
    height: Math.max(view.implicitHeight, view.confirmingQuit ? 240 : 0)

    onActiveChanged: if (!active && !view.confirmingQuit) panel.hide()
    onVisibleChanged: if (visible) Store.refreshDriveBacklog()

    MenuBarView {
        id: view
        width: parent.width
        height: parent.height
        onOpenMainWindow: {
            panel.hide()
            panel.openMainWindow()
        }
        onQuit: panel.quit()
    }
}
