#include "desktop/brand/svg_path.h"

#include <QList>
#include <QPointF>

#include <optional>

namespace kelvo {
namespace {

bool isSeparator(QChar c) { return c == u' ' || c == u',' || c == u'\t' || c == u'\n' || c == u'\r'; }

bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// PathReader is the state of one parse: the path so far, the command whose numbers are pending,
// the current point, the start of the sub-path and the last cubic control point.
class PathReader {
 public:
  explicit PathReader(QStringView text) : text_(text) {}

  QPainterPath read() {
    while (true) {
      skipSeparators();
      if (pos_ >= text_.size()) break;
      const QChar c = text_[pos_];
      if (isAsciiLetter(c)) {
        ++pos_;
        flush();
        if (c == u'Z' || c == u'z') {
          closeSubpath();
        } else {
          command_ = c;
        }
      }
      const qsizetype before = pos_;
      readNumbers();
      flush();
      // A character that is neither a command nor part of a number would stop the scan forever:
      // step over it.
      if (pos_ == before && pos_ < text_.size() && !isAsciiLetter(text_[pos_])) ++pos_;
    }
    flush();
    return path_;
  }

 private:
  void skipSeparators() {
    while (pos_ < text_.size() && isSeparator(text_[pos_])) ++pos_;
  }

  // readNumbers appends every number that follows (separators allowed between them).
  void readNumbers() {
    while (true) {
      skipSeparators();
      const std::optional<double> n = readNumber();
      if (!n) return;
      pending_.append(*n);
    }
  }

  // readNumber reads the longest prefix that is a decimal number: sign, digits, one point,
  // digits, and an exponent when digits follow it.
  std::optional<double> readNumber() {
    const qsizetype start = pos_;
    qsizetype p = pos_;
    auto digitAt = [&](qsizetype i) { return i < text_.size() && text_[i].isDigit(); };
    if (p < text_.size() && (text_[p] == u'-' || text_[p] == u'+')) ++p;
    bool digits = false;
    while (digitAt(p)) ++p, digits = true;
    if (p < text_.size() && text_[p] == u'.') {
      ++p;
      while (digitAt(p)) ++p, digits = true;
    }
    if (!digits) return std::nullopt;
    if (p < text_.size() && (text_[p] == u'e' || text_[p] == u'E')) {
      qsizetype q = p + 1;
      if (q < text_.size() && (text_[q] == u'-' || text_[q] == u'+')) ++q;
      if (digitAt(q)) {
        while (digitAt(q)) ++q;
        p = q;
      }
    }
    bool ok = false;
    const double value = text_.sliced(start, p - start).toDouble(&ok);
    if (!ok) return std::nullopt;
    pos_ = p;
    return value;
  }

  // needs is how many numbers one step of `command` takes (0: numbers are dropped).
  static int needs(QChar command) {
    switch (command.toUpper().unicode()) {
      case u'M':
      case u'L':
        return 2;
      case u'H':
      case u'V':
        return 1;
      case u'C':
        return 6;
      case u'S':
        return 4;
      default:
        return 0;
    }
  }

  // flush applies the pending numbers with the current command, as long as enough remain.
  void flush() {
    while (!pending_.isEmpty()) {
      const int n = needs(command_);
      if (n == 0) {
        pending_.clear();
        return;
      }
      if (pending_.size() < n) return;
      apply(pending_.first(n));
      pending_.remove(0, n);
    }
  }

  QPointF point(double x, double y, bool relative) const { return relative ? current_ + QPointF(x, y) : QPointF(x, y); }

  void apply(const QList<double>& v) {
    const bool relative = command_.isLower();
    switch (command_.toUpper().unicode()) {
      case u'M':
        current_ = start_ = point(v[0], v[1], relative);
        path_.moveTo(current_);
        control_.reset();
        command_ = relative ? u'l' : u'L';  // further pairs of this run draw lines
        break;
      case u'L':
        lineTo(point(v[0], v[1], relative));
        break;
      case u'H':
        lineTo(QPointF(relative ? current_.x() + v[0] : v[0], current_.y()));
        break;
      case u'V':
        lineTo(QPointF(current_.x(), relative ? current_.y() + v[0] : v[0]));
        break;
      case u'C':
        cubicTo(point(v[0], v[1], relative), point(v[2], v[3], relative), point(v[4], v[5], relative));
        break;
      case u'S': {
        const QPointF first = control_ ? 2 * current_ - *control_ : current_;
        cubicTo(first, point(v[0], v[1], relative), point(v[2], v[3], relative));
        break;
      }
    }
  }

  void lineTo(QPointF to) {
    path_.lineTo(to);
    current_ = to;
    control_.reset();
  }

  void cubicTo(QPointF c1, QPointF c2, QPointF to) {
    path_.cubicTo(c1, c2, to);
    control_ = c2;
    current_ = to;
  }

  void closeSubpath() {
    path_.closeSubpath();
    current_ = start_;
    control_.reset();
    command_ = u' ';
  }

  QStringView text_;
  qsizetype pos_ = 0;
  QPainterPath path_;
  QChar command_ = u' ';
  QList<double> pending_;
  QPointF current_;
  QPointF start_;
  std::optional<QPointF> control_;
};

}  // namespace

QPainterPath parseSVGPath(QStringView text) { return PathReader(text).read(); }

}  // namespace kelvo
