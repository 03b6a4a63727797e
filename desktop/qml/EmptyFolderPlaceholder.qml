// What an empty folder shows in place of the list: the cloud and how to fill it.
import QtQuick
import QtQuick.Layouts
import Kelvo

ColumnLayout {
    objectName: "emptyPlaceholder"
    spacing: 10
    KelvoMarkShape {
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: 84
        Layout.preferredHeight: 60
        part: KelvoMarkShape.Cloud
        color: Kelvo.chipBlue
    }
    Text {
        Layout.alignment: Qt.AlignHCenter
        text: "Cartella vuota"
        font: Kelvo.ui(15)
        color: Kelvo.textSecondary
    }
    Text {
        Layout.alignment: Qt.AlignHCenter
        text: "Trascina qui i file, o usa Carica."
        font: Kelvo.ui(13)
        color: Kelvo.textMuted
    }
}
