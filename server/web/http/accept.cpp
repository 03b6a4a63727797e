#include "server/web/http/accept.h"

#include <optional>

#include "server/web/http/http_text.h"

namespace kelvo::server::web {
namespace {

// AcceptReader walks an Accept value one media range at a time; each step fails (nothing) on text
// the grammar does not allow, which makes the whole header malformed.
class AcceptReader {
 public:
  explicit AcceptReader(std::string_view text) : text_(text) {}

  bool at_end() {
    while (!text_.empty() && (is_space(text_.front()) || text_.front() == ',')) text_.remove_prefix(1);
    return text_.empty();
  }

  // next_media_range reads "type/subtype *( OWS ; OWS name=value )" and returns whether it is an
  // HTML type with a quality above 0.
  std::optional<bool> next_media_range() {
    const std::string_view type = token();
    if (type.empty() || !take('/')) return std::nullopt;
    const std::string_view subtype = token();
    if (subtype.empty()) return std::nullopt;
    const std::string_view media_type(type.data(), type.size() + 1 + subtype.size());
    bool acceptable = true;
    skip_spaces();
    while (take(';')) {
      skip_spaces();
      auto weight = parameter();
      if (!weight) return std::nullopt;
      acceptable = acceptable && *weight;
      skip_spaces();
    }
    if (!text_.empty() && text_.front() != ',') return std::nullopt;
    const bool html =
        equals_ignoring_case(media_type, "text/html") || equals_ignoring_case(media_type, "application/xhtml+xml");
    return html && acceptable;
  }

 private:
  // parameter reads name=value; the result is false only for a quality of 0.
  std::optional<bool> parameter() {
    const std::string_view name = token();
    if (name.empty() || !take('=')) return std::nullopt;
    if (!text_.empty() && text_.front() == '"') return quoted_string() ? std::optional(true) : std::nullopt;
    const std::string_view value = token();
    if (value.empty()) return std::nullopt;
    if (!equals_ignoring_case(name, "q")) return true;
    return quality_above_zero(value);
  }

  // quality_above_zero checks a qvalue: "0" [ "." 0*3DIGIT ] or "1" [ "." 0*3"0" ].
  static std::optional<bool> quality_above_zero(std::string_view q) {
    if (q.size() > 5 || (q.front() != '0' && q.front() != '1')) return std::nullopt;
    if (q.size() > 1 && q[1] != '.') return std::nullopt;
    const std::string_view decimals = q.size() > 1 ? q.substr(2) : std::string_view();
    bool above_zero = q.front() == '1';
    for (const char digit : decimals) {
      if (digit < '0' || digit > '9' || (q.front() == '1' && digit != '0')) return std::nullopt;
      above_zero = above_zero || digit != '0';
    }
    return above_zero;
  }

  bool quoted_string() {
    std::size_t i = 1;
    while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    if (i >= text_.size()) return false;
    text_.remove_prefix(i + 1);
    return true;
  }

  std::string_view token() {
    std::size_t length = 0;
    while (length < text_.size() && is_token_char(text_[length])) ++length;
    const std::string_view result = text_.substr(0, length);
    text_.remove_prefix(length);
    return result;
  }

  bool take(char c) {
    if (text_.empty() || text_.front() != c) return false;
    text_.remove_prefix(1);
    return true;
  }

  void skip_spaces() {
    while (!text_.empty() && is_space(text_.front())) text_.remove_prefix(1);
  }

  std::string_view text_;
};

}  // namespace

bool wants_html(std::string_view accept) {
  AcceptReader reader(accept);
  bool wanted = false;
  while (!reader.at_end()) {
    auto html = reader.next_media_range();
    if (!html) return false;
    wanted = wanted || *html;
  }
  return wanted;
}

}  // namespace kelvo::server::web
