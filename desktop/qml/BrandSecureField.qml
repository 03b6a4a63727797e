// BrandField with a masked field and no placeholder.
import QtQuick

BrandField {
    secure: true
    prompt: ""
}
