// The list of the files pane: a row per folder, then per file, of the model it is given (a
// DriveListModel), each with its divider.
import QtQuick
import QtQuick.Controls
import Kelvo

ListView {
    id: list
    objectName: "fileList"
    // selectedFolder is the selected folder's name ("" for none); folderSelected asks to change it.
    property string selectedFolder
    signal folderSelected(string folderName)
    // selectedFile is the key of the highlighted file ("" for none); fileOpened asks to show the
    // file `key` in its folder.
    property string selectedFile
    signal fileOpened(string key)
    // versionsRequested asks for the versions sheet of the file `object`.
    signal versionsRequested(var object)

    boundsBehavior: Flickable.StopAtBounds
    reuseItems: false
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
    delegate: Loader {
        id: rowLoader
        required property string kind
        required property string name
        required property var object
        required property string details
        required property string symbol
        required property string folder
        required property string sizeText
        required property string dateText
        required property int status
        required property real progress
        required property string bucket
        required property string key
        width: ListView.view.width
        sourceComponent: kind === "folder" ? folderRow : fileRow

        // The row divider, indented past the symbol.
        Rectangle {
            z: 1
            anchors.bottom: parent.bottom
            x: 52
            width: parent.width - 52
            height: 1
            color: Kelvo.borderSoft
        }

        Component {
            id: folderRow
            FolderRow {
                name: rowLoader.name
                details: rowLoader.details
                bucket: rowLoader.bucket
                selected: list.selectedFolder
                onSelect: (folderName) => list.folderSelected(folderName)
            }
        }
        Component {
            id: fileRow
            FileRow {
                object: rowLoader.object
                name: rowLoader.name
                typeSymbol: rowLoader.symbol
                folder: rowLoader.folder
                sizeText: rowLoader.sizeText
                dateText: rowLoader.dateText
                status: rowLoader.status
                progress: rowLoader.progress
                selected: list.selectedFile.length > 0 && list.selectedFile === rowLoader.key
                onOpened: list.fileOpened(rowLoader.key)
                onVersionsRequested: list.versionsRequested(rowLoader.object)
            }
        }
    }
}
