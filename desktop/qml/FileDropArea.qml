// The drop target for files and folders dragged from the file manager: highlighted while a drag
// with files is over it; what is dropped is uploaded into the folder shown.
import QtQuick
import Kelvo

DropArea {
    id: dropArea
    objectName: "dropArea"
    // dropActive is true while a drag with files is over the area.
    property bool dropActive: false

    keys: ["text/uri-list"]
    onEntered: (drag) => {
        if (drag.hasUrls) {
            drag.accept(Qt.CopyAction)
            dropArea.dropActive = true
        }
    }
    onExited: dropArea.dropActive = false
    onDropped: (drop) => {
        dropArea.dropActive = false
        if (drop.hasUrls) {
            Store.upload(drop.urls)
            drop.accept(Qt.CopyAction)
        }
    }

    DashedHighlight {
        objectName: "dropHighlight"
        anchors.fill: parent
        anchors.margins: 10
        visible: dropArea.dropActive
    }
}
