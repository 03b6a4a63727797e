// parseSVGPath: the commands of the brand's paths, numbers run together, unknown commands.
#include "desktop/brand/svg_path.h"

#include <QTest>

namespace kelvo {
namespace {

// Step is one element of a path: its type and point.
struct Step {
  QPainterPath::ElementType type;
  QPointF at;
  friend bool operator==(const Step&, const Step&) = default;
};

// Flattens the path into its elements in order. Qt stores a cubic as one CurveToElement holding
// the first control point, followed by two CurveToDataElements for the second control point and
// the end point.
QList<Step> stepsOf(const QPainterPath& path) {
  QList<Step> steps;
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    steps.append({e.type, QPointF(e.x, e.y)});
  }
  return steps;
}

// Short aliases keep the expected element lists in the data table readable.
constexpr auto Move = QPainterPath::MoveToElement;
constexpr auto Line = QPainterPath::LineToElement;
constexpr auto Curve = QPainterPath::CurveToElement;
constexpr auto Data = QPainterPath::CurveToDataElement;

}  // namespace
}  // namespace kelvo

// Registering the list type lets it be a column of the QTest data table and be fetched with
// QFETCH.
Q_DECLARE_METATYPE(QList<kelvo::Step>)

namespace QTest {
// QCOMPARE prints both lists with this on a mismatch, each step as its numeric element type and
// point, for example "0(10,10) 1(15,10) ". QTest frees the result with delete[], hence qstrdup.
template <>
inline char* toString(const QList<kelvo::Step>& steps) {
  QByteArray out;
  for (const kelvo::Step& s : steps) {
    out += QByteArray::number(int(s.type)) + "(" + QByteArray::number(s.at.x()) + "," + QByteArray::number(s.at.y()) +
           ") ";
  }
  return qstrdup(out.constData());
}
}  // namespace QTest

namespace kelvo {

class SvgPathTest : public QObject {
  Q_OBJECT

 private slots:
  void parses_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<Step>>("steps");
    // Z closes back to the start: Qt adds the closing line.
    QTest::addRow("square, relative h and v, closed")
        << "M10,10h5v5Z" << QList<Step>{{Move, {10, 10}}, {Line, {15, 10}}, {Line, {15, 15}}, {Line, {10, 10}}};
    // "-.37.04" reads as -0.37 and 0.04: the minus sign and the second decimal point each start a
    // new number.
    QTest::addRow("numbers run together") << "M0,0l-.37.04" << QList<Step>{{Move, {0, 0}}, {Line, {-0.37, 0.04}}};
    QTest::addRow("further pairs after M are lines")
        << "M1 1 2 2 3 3" << QList<Step>{{Move, {1, 1}}, {Line, {2, 2}}, {Line, {3, 3}}};
    // The pair after m is relative: (1,1) plus (2,2) gives a line to (3,3).
    QTest::addRow("further pairs after m are relative lines")
        << "m1,1,2,2" << QList<Step>{{Move, {1, 1}}, {Line, {3, 3}}};
    QTest::addRow("absolute H and V") << "M1,2H7V9" << QList<Step>{{Move, {1, 2}}, {Line, {7, 2}}, {Line, {7, 9}}};
    QTest::addRow("cubic, absolute") << "M0,0C1,2,3,4,5,6"
                                     << QList<Step>{{Move, {0, 0}}, {Curve, {1, 2}}, {Data, {3, 4}}, {Data, {5, 6}}};
    QTest::addRow("cubic, relative") << "M10,10c1,2,3,4,5,6"
                                     << QList<Step>{
                                            {Move, {10, 10}}, {Curve, {11, 12}}, {Data, {13, 14}}, {Data, {15, 16}}};
    // S reflects the last control point (3,4) about the current point (5,6): (7,8).
    QTest::addRow("smooth cubic reflects the last control")
        << "M0,0C1,2,3,4,5,6S9,9,10,10"
        << QList<Step>{{Move, {0, 0}},  {Curve, {1, 2}}, {Data, {3, 4}},  {Data, {5, 6}},
                       {Curve, {7, 8}}, {Data, {9, 9}},  {Data, {10, 10}}};
    // With no previous curve, the first control point is the current point (2,2). The relative
    // points 1,1 and 4,0 become (3,3) and (6,2).
    QTest::addRow("smooth cubic without a previous curve starts at the current point")
        << "M2,2s1,1,4,0" << QList<Step>{{Move, {2, 2}}, {Curve, {2, 2}}, {Data, {3, 3}}, {Data, {6, 2}}};
    // After L, the reflected control point is dropped, so S starts its curve at the current point
    // (4,4).
    QTest::addRow("a line forgets the control point")
        << "M0,0C1,1,2,2,3,3L4,4S5,5,6,6"
        << QList<Step>{{Move, {0, 0}}, {Curve, {1, 1}}, {Data, {2, 2}}, {Data, {3, 3}},
                       {Line, {4, 4}}, {Curve, {4, 4}}, {Data, {5, 5}}, {Data, {6, 6}}};
    // After z the pen returns to (1,1), so the following l opens a new subpath with a move to
    // (1,1) and then draws to (1,6).
    QTest::addRow("after Z the pen is back at the start")
        << "M1,1l1,0zl0,5"
        << QList<Step>{{Move, {1, 1}}, {Line, {2, 1}}, {Line, {1, 1}}, {Move, {1, 1}}, {Line, {1, 6}}};
    // The arc's seven numbers are consumed without adding any element, so L still reads 3,3.
    QTest::addRow("an arc's numbers are skipped, the rest is read")
        << "M0,0A5,5,0,0,1,10,10L3,3" << QList<Step>{{Move, {0, 0}}, {Line, {3, 3}}};
    QTest::addRow("numbers before any command are skipped") << "1,2M3,4" << QList<Step>{{Move, {3, 4}}};
    QTest::addRow("too few numbers add nothing") << "M0,0L5" << QList<Step>{{Move, {0, 0}}};
    QTest::addRow("separators of every kind") << "M 1\t2\n,L\r3 4" << QList<Step>{{Move, {1, 2}}, {Line, {3, 4}}};
    // 1e1 is 10 and 2E-1 is 0.2.
    QTest::addRow("exponents") << "M1e1,2E-1" << QList<Step>{{Move, {10, 0.2}}};
    QTest::addRow("stray characters are stepped over") << "M1,1#L2,2" << QList<Step>{{Move, {1, 1}}, {Line, {2, 2}}};
    QTest::addRow("empty") << "" << QList<Step>{};
  }

  void parses() {
    QFETCH(QString, text);
    QFETCH(QList<Step>, steps);
    QCOMPARE(stepsOf(parseSVGPath(text)), steps);
  }

  // The three points (10,10), (15,10) and (15,15) enclose the triangle above the diagonal from
  // (10,10) to (15,15). That makes (14,11) inside and (11,14) outside.
  void closedSquareContainsItsInside() {
    const QPainterPath p = parseSVGPath(u"M10,10h5v5Z");
    QVERIFY(p.contains(QPointF(14, 11)));
    QVERIFY(!p.contains(QPointF(11, 14)));
  }
};

}  // namespace kelvo

// Runs the tests under a QCoreApplication, with no GUI application created.
QTEST_GUILESS_MAIN(kelvo::SvgPathTest)
#include "svg_path_test.moc"
