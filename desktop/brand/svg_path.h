// parseSVGPath: reads the path data of an SVG "d" attribute into a QPainterPath.
//
// It knows the commands the brand's mark is written with: M/m, L/l, H/h, V/v, C/c, S/s and Z/z
// (upper case absolute, lower case relative to the current point). Numbers may run together as
// SVG allows ("-.37.04" is -0.37 then 0.04). The numbers of any other command (an arc, say) are
// skipped and the rest of the path is still read; a command short of numbers adds nothing.
// Segments keep the coordinates of the text (y grows downwards, as in SVG).
//
//   QPainterPath square = parseSVGPath(u"M10,10h5v5Z");   // closed: (10,10) (15,10) (15,15)
#pragma once

#include <QPainterPath>
#include <QStringView>

namespace kelvo {

// parseSVGPath builds a new path from `text`; it never fails: what it cannot read it leaves out.
QPainterPath parseSVGPath(QStringView text);

}  // namespace kelvo
