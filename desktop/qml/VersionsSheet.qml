// "Versioni precedenti": the earlier contents of a file, newest first, with their date and size;
// "Ripristina" makes one the file's content again (the current content becomes a version; the
// notice bar says how it went) and closes the sheet.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

BrandSheet {
    id: sheet
    objectName: "versionsSheet"
    // object is the RemoteObject whose versions are shown.
    property var object

    width: 480
    height: Math.min(460, implicitHeight)
    padding: 0

    RecordListModel {
        id: versions
        kind: "versions"
        store: Store
    }
    onOpened: Store.loadVersions(object)

    contentItem: ColumnLayout {
        spacing: 0
        focus: true
        Keys.onReturnPressed: sheet.close()
        Keys.onEnterPressed: sheet.close()

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 18
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    text: "Versioni precedenti"
                    font: Kelvo.display(18, Font.Bold)
                    color: Kelvo.navy
                }
                Text {
                    Layout.fillWidth: true
                    text: sheet.object ? ViewLogic.lastComponent(sheet.object.key) : ""
                    textFormat: Text.PlainText
                    font: Kelvo.ui(12.5)
                    color: Kelvo.textSecondary
                    elide: Text.ElideMiddle
                }
            }
            LinkButton {
                objectName: "closeVersions"
                text: "Chiudi"
                font: Kelvo.ui(13)
                color: Kelvo.textSecondary
                onClicked: sheet.close()
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Kelvo.borderSoft }
        ListView {
            objectName: "versionsList"
            visible: !versions.empty
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: Math.min(contentHeight, 320)
            Layout.bottomMargin: 10
            clip: true
            model: versions
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: RecordRow {
                id: version
                required property var versionId
                required property string dateText
                required property string sizeText
                required property string replacedText
                objectName: "versionRow:" + index
                required property int index
                width: ListView.view.width
                symbol: "clock"
                title: dateText
                subtitle: replacedText
                figure: sizeText
                RowPill {
                    objectName: "restoreVersion"
                    text: "Ripristina"
                    onClicked: {
                        Store.restoreVersion(sheet.object, version.versionId)
                        sheet.close()
                    }
                }
            }
        }
        Text {
            objectName: "noVersions"
            visible: versions.empty
            Layout.fillWidth: true
            Layout.margins: 28
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Nessuna versione precedente: quando sostituisci il file, quella di prima resta qui."
            font: Kelvo.ui(13)
            color: Kelvo.textMuted
        }
    }
}
