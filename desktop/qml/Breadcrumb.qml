// The path of the folder shown: "Home", then each folder below it; the last one is the current
// folder, the others go back to theirs.
import QtQuick
import QtQuick.Layouts
import Kelvo

RowLayout {
    objectName: "breadcrumb"
    Layout.leftMargin: 20
    Layout.rightMargin: 20
    Layout.topMargin: 8
    Layout.bottomMargin: 8
    spacing: 4

    LinkButton {
        readonly property bool current: Store.breadcrumb.length === 0
        text: "Home"
        font: Kelvo.ui(12, current ? Font.DemiBold : Font.Normal)
        color: current ? Kelvo.navy : Kelvo.blue
        onClicked: Store.currentPrefix = Store.homePrefix
    }
    Repeater {
        model: Store.breadcrumb
        delegate: Row {
            required property string modelData
            required property int index
            readonly property bool last: index === Store.breadcrumb.length - 1
            spacing: 4
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                symbol: "chevron.right"
                color: Kelvo.textMuted
                size: 10
            }
            LinkButton {
                anchors.verticalCenter: parent.verticalCenter
                text: modelData
                font: Kelvo.ui(12, last ? Font.DemiBold : Font.Normal)
                color: last ? Kelvo.navy : Kelvo.blue
                onClicked: Store.navigate(index + 1)
            }
        }
    }
    Item { Layout.fillWidth: true }
}
