// The tray panel's content, 330 wide: the mark and the sync state, the five newest transfers (or
// the sign-in prompt), three actions, and the space used with the quit button (which asks first).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvo

Rectangle {
    id: view
    objectName: "menuBarView"
    property bool confirmingQuit: false
    readonly property bool uploading: ViewLogic.uploading(Store.transfers)

    // openMainWindow asks for the main window in front; quit for the quit sequence.
    signal openMainWindow()
    signal quit()

    implicitWidth: 330
    implicitHeight: column.implicitHeight
    radius: 12
    color: Kelvo.surface
    border.color: Kelvo.border
    border.width: 1

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        // --- header ---
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 10
            KelvoMarkShape {
                implicitWidth: 26
                implicitHeight: 26
                part: KelvoMarkShape.Both
                color: Kelvo.blue
            }
            ColumnLayout {
                spacing: 1
                Text {
                    textFormat: Text.StyledText
                    font: Kelvo.display(15, Font.Bold)
                    text: "<font color='" + Kelvo.navy + "'>kelvo </font><font color='" + Kelvo.blue + "'>drive</font>"
                }
                Text {
                    objectName: "menuSubtitle"
                    text: MenuBarRules.subtitle(Store.connection, Store.transfers)
                    font: Kelvo.ui(11)
                    color: Kelvo.textSecondary
                }
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                objectName: "syncDot"
                visible: Store.connection
                implicitWidth: 8
                implicitHeight: 8
                radius: 4
                color: view.uploading ? Kelvo.yellow : Kelvo.syncedGreen
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Kelvo.borderSoft }

        // --- content ---
        ColumnLayout {
            objectName: "signInPrompt"
            visible: !Store.connection
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.bottomMargin: 20
            spacing: 8
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Apri la finestra per connetterti."
                font: Kelvo.ui(13)
                color: Kelvo.textSecondary
            }
            PillButtonStyle {
                objectName: "openAppButton"
                Layout.alignment: Qt.AlignHCenter
                text: "Apri Kelvo Drive"
                labelFont: Kelvo.ui(12, Font.DemiBold)
                onClicked: view.openMainWindow()
            }
        }
        ColumnLayout {
            objectName: "recentTransfers"
            visible: Store.connection && Store.transfers.length > 0
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            spacing: 0
            Repeater {
                model: MenuBarRules.recentTransfers(Store.transfers)
                delegate: RowLayout {
                    required property var modelData
                    readonly property bool failed: modelData.error.length > 0
                    Layout.fillWidth: true
                    Layout.leftMargin: 12
                    Layout.rightMargin: 12
                    Layout.topMargin: 6
                    Layout.bottomMargin: 6
                    spacing: 9
                    SymbolIcon {
                        symbol: modelData.upload ? "arrow.up.circle.fill" : "arrow.down.circle.fill"
                        color: failed ? Kelvo.systemRed : modelData.finished ? Kelvo.syncedGreen : Kelvo.blue
                        size: 17
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            Layout.fillWidth: true
                            text: ViewLogic.lastComponent(modelData.name)
                            font: Kelvo.ui(12.5, Font.Medium)
                            color: Kelvo.navy
                            elide: Text.ElideMiddle
                        }
                        Text {
                            visible: failed || modelData.finished
                            Layout.fillWidth: true
                            text: MenuBarRules.transferState(modelData)
                            font: Kelvo.ui(11)
                            color: failed ? Kelvo.systemRed : Kelvo.textMuted
                            elide: Text.ElideRight
                        }
                        BrandProgressBar {
                            visible: !failed && !modelData.finished
                            Layout.fillWidth: true
                            Layout.topMargin: 2
                            implicitHeight: 4
                            value: ViewLogic.progress(modelData)
                        }
                    }
                }
            }
        }
        RowLayout {
            objectName: "nothingTransferring"
            visible: Store.connection && Store.transfers.length === 0
            Layout.fillWidth: true
            Layout.topMargin: 16
            Layout.bottomMargin: 16
            spacing: 8
            Item { Layout.fillWidth: true }
            SymbolIcon {
                symbol: "checkmark.circle.fill"
                color: Kelvo.syncedGreen
                size: 15
            }
            Text {
                text: "Nessun trasferimento in corso"
                font: Kelvo.ui(12.5)
                color: Kelvo.textSecondary
            }
            Item { Layout.fillWidth: true }
        }
        // --- the drive's uploads still to do ---
        ColumnLayout {
            objectName: "driveBacklog"
            visible: Store.driveBacklog > 0 || Store.driveFailure !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 10
            spacing: 2
            Text {
                objectName: "driveBacklogLine"
                text: MenuBarRules.backlog(Store.driveBacklog)
                visible: text !== ""
                font: Kelvo.ui(12)
                color: Kelvo.textSecondary
            }
            Text {
                objectName: "driveFailureLine"
                Layout.fillWidth: true
                text: MenuBarRules.failure(Store.driveFailure)
                visible: text !== ""
                wrapMode: Text.Wrap
                font: Kelvo.ui(11)
                color: Kelvo.textMuted
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Kelvo.borderSoft }

        // --- actions ---
        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            spacing: 0
            MenuAction {
                objectName: "openFolderAction"
                symbol: "folder"
                label: "Apri la cartella"
                enabled: Store.finderEnabled
                onClicked: Store.openDriveFolder()
            }
            MenuAction {
                objectName: "createLinkAction"
                symbol: "link.badge.plus"
                label: "Crea link (presto)"
                enabled: false
            }
            MenuAction {
                objectName: "settingsAction"
                symbol: "gearshape"
                label: "Impostazioni"
                onClicked: view.openMainWindow()
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Kelvo.borderSoft }

        // --- footer ---
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 9
            Layout.bottomMargin: 9
            Text {
                objectName: "usageLine"
                text: MenuBarRules.usage(Store.objects)
                font: Kelvo.ui(11)
                color: Kelvo.textMuted
            }
            Item { Layout.fillWidth: true }
            AbstractButton {
                id: powerButton
                objectName: "quitButton"
                implicitWidth: 20
                implicitHeight: 20
                hoverEnabled: true
                opacity: down ? 0.55 : hovered ? 0.75 : 1
                contentItem: Item {
                    SymbolIcon {
                        anchors.centerIn: parent
                        symbol: "power"
                        color: Kelvo.textSecondary
                        size: 13
                    }
                }
                ToolTip.visible: hovered
                ToolTip.delay: 500
                ToolTip.text: "Esci da Kelvo Drive"
                onClicked: view.confirmingQuit = true
            }
        }
    }

    BrandAlert {
        id: quitAlert
        objectName: "quitAlert"
        width: Math.min(380, view.width - 24)
        title: "Uscire da Kelvo Drive?"
        message: "La sincronizzazione si ferma finché non riapri l'app."
        confirmText: "Esci"
        destructive: true
        onConfirmed: view.quit()
        onClosed: view.confirmingQuit = false
    }
    onConfirmingQuitChanged: if (confirmingQuit) quitAlert.open()
}
