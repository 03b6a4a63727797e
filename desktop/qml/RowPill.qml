// A small outlined button for the end of a row ("Ripristina", "Copia", "Revoca").
import QtQuick
import Kelvo

SecondaryPillStyle {
    leftPadding: 12
    rightPadding: 12
    topPadding: 5
    bottomPadding: 5
    labelFont: Kelvo.ui(12, Font.DemiBold)
}
