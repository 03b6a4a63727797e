#include "server/web/pages/web_pages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <string_view>

#include "core/wire/codec.h"

namespace kelvo::server::web {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// entity is the character reference a markup character is written as; empty for the others.
std::string_view entity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F;
}

// escape makes any bytes safe as HTML text and as a quoted attribute value. Names and titles come
// from people and may hold anything: markup characters are escaped, and broken UTF-8 and control
// characters show as U+FFFD rather than leaving the browser to guess.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0 || is_control(text.front())) {
      out += kReplacement;
      text.remove_prefix(1);
      continue;
    }
    const std::string_view reference = entity(text.front());
    out += reference.empty() ? text.substr(0, length) : reference;
    text.remove_prefix(length);
  }
  return out;
}

std::string two_digits(unsigned value) { return std::string{char('0' + value / 10 % 10), char('0' + value % 10)}; }

// format_expiry writes a moment as "13 dicembre 2026, 17:40 UTC". The server cannot know the
// visitor's time zone, so it says which one it uses. Moments outside years 1970-9999 are clamped.
std::string format_expiry(std::int64_t seconds) {
  static constexpr std::array<std::string_view, 12> kMonths{"gennaio",   "febbraio", "marzo",    "aprile",
                                                            "maggio",    "giugno",   "luglio",   "agosto",
                                                            "settembre", "ottobre",  "novembre", "dicembre"};
  constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31 23:59:59
  using namespace std::chrono;
  const sys_seconds when{std::chrono::seconds{std::clamp<std::int64_t>(seconds, 0, kLastSecond)}};
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{when - day};
  return std::to_string(static_cast<unsigned>(date.day())) + " " +
         std::string(kMonths[static_cast<unsigned>(date.month()) - 1]) + " " +
         std::to_string(static_cast<int>(date.year())) + ", " + two_digits(time.hours().count()) + ":" +
         two_digits(time.minutes().count()) + " UTC";
}

// Document is what differs between pages around the shared head: `title` and `body` are HTML
// already (escaped where they hold user text).
struct Document {
  std::string title;
  std::string body_attributes;  // e.g. ` class="plain"`
  std::string body;
};

std::string render(const Document& page) {
  std::string html =
      "<!doctype html>\n<html lang=\"it\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n"
      "<meta name=\"robots\" content=\"noindex, nofollow\">\n";
  html += "<title>" + page.title + "</title>\n";
  html +=
      "<link rel=\"icon\" href=\"/_/favicon.svg\" type=\"image/svg+xml\">\n"
      "<link rel=\"stylesheet\" href=\"/_/kelvo.css\">\n</head>\n";
  html += "<body" + page.body_attributes + ">\n" + page.body + "</body>\n</html>\n";
  return html;
}

// The mark beside the wordmark, which the style sheet sets lower-case and in two colours as the
// application does.
constexpr std::string_view kMasthead =
    "<header class=\"masthead\">\n"
    "<span class=\"lockup\"><img class=\"lockup-mark\" src=\"/_/mark.svg\" alt=\"\" width=\"34\" height=\"34\">"
    "<span class=\"lockup-word\">Kelvo <span class=\"lockup-accent\">Drive</span></span></span>\n"
    "</header>\n";

constexpr std::string_view kColophon =
    "<footer class=\"colophon\">Kelvo Drive · Una cartella che vive in nuvola.</footer>\n";

// plain_page frames one card on the cream background, below the brand.
std::string plain_page(std::string title, std::string_view card) {
  return render(
      {std::move(title), " class=\"plain\"",
       std::string(kMasthead) + "<main class=\"stage\">\n" + std::string(card) + "</main>\n" + std::string(kColophon)});
}

// notice_card: an illustration, a title and one sentence; the pages that only tell something.
std::string notice_card(std::string_view art, const std::string& title, const std::string& text) {
  return "<section class=\"card notice\">\n<span class=\"notice-art\"><img src=\"/_/" + std::string(art) +
         "\" alt=\"\" width=\"40\" height=\"40\"></span>\n<h1 class=\"notice-title\">" + title +
         "</h1>\n<p class=\"notice-text\">" + text + "</p>\n</section>\n";
}

struct Scene {
  std::string_view file;
  std::string_view name;
};

constexpr std::array<Scene, 3> kScenes{{
    {"scene-0.svg", "Sera sul Ceresio"},
    {"scene-1.svg", "Alba in Leventina"},
    {"scene-2.svg", "Nebbia sul Piano di Magadino"},
}};

const Scene& scene(std::int64_t index) {
  return index >= 0 && index < std::ssize(kScenes) ? kScenes[static_cast<std::size_t>(index)] : kScenes[0];
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// transfer_card is the form transfer.js drives; its ids are the script's (and the browser
// tests') handles.
std::string transfer_card(const TransferPage& page) {
  const bool titled = !blank(page.title);
  std::string card = "<section class=\"card transfer-card\" aria-labelledby=\"page-title\">\n";
  card += "<h1 id=\"page-title\" class=\"transfer-title\">" + (titled ? escape(page.title) : "Inviami dei file") +
          "</h1>\n";
  if (titled) card += "<p class=\"transfer-lead\">Inviami dei file</p>\n";
  card +=
      "<noscript><p class=\"transfer-noscript\">Per inviare file serve JavaScript: attivalo e ricarica la "
      "pagina.</p></noscript>\n"
      "<form id=\"send-form\" class=\"send-form\">\n"
      "<label id=\"drop\" class=\"drop\" for=\"files\">"
      "<span class=\"drop-icon\"><img src=\"/_/icon-upload.svg\" alt=\"\" width=\"26\" height=\"26\"></span>"
      "<span class=\"drop-title\">Trascina qui i file</span>"
      "<span class=\"drop-hint\">oppure <span class=\"drop-link\">scegli dal computer</span></span>"
      "<input id=\"files\" class=\"visually-hidden\" type=\"file\" name=\"files\" multiple></label>\n";
  if (page.max_file_bytes > 0) {
    card += "<p class=\"limit\">Fino a " + format_size(page.max_file_bytes) + " per file</p>\n";
  }
  card +=
      "<ul id=\"file-list\" class=\"file-list\"></ul>\n"
      "<div class=\"field\"><label for=\"from\">Il tuo nome <span class=\"optional\">facoltativo</span></label>"
      "<input id=\"from\" name=\"from\" type=\"text\" autocomplete=\"name\" maxlength=\"80\"></div>\n"
      "<div class=\"field\"><label for=\"note\">Messaggio <span class=\"optional\">facoltativo</span></label>"
      "<textarea id=\"note\" name=\"note\" rows=\"3\" maxlength=\"500\"></textarea></div>\n"
      "<button id=\"send\" class=\"button button-wide\" type=\"submit\" disabled>Invia</button>\n"
      "<p id=\"summary\" class=\"summary\" role=\"status\" aria-live=\"polite\"></p>\n"
      "</form>\n</section>\n";
  return card;
}

}  // namespace

// format_size writes decimal units as the application does: "512 byte", "12 KB", "1,2 MB",
// "3,45 GB" (kilobytes whole, megabytes with one decimal, larger units with two, no trailing zeros).
std::string format_size(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " byte";
  static constexpr std::array<std::string_view, 6> kUnits{"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  while (value >= 999.5 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
  }
  const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
  std::array<char, 32> buffer{};
  const auto end =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals).ptr;
  std::string number(buffer.data(), end);
  if (decimals > 0) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  std::replace(number.begin(), number.end(), '.', ',');
  return number + " " + std::string(kUnits[unit]);
}

std::string link_page(const LinkPage& page) {
  const std::string name = escape(page.name);
  std::string card = "<section class=\"card link-card\" aria-labelledby=\"file-name\">\n";
  card += "<p class=\"eyebrow\">Un file per te</p>\n";
  card +=
      "<div class=\"file-hero\"><img class=\"file-hero-icon\" src=\"/_/icon-file.svg\" alt=\"\" width=\"56\" "
      "height=\"56\">";
  card += "<div class=\"file-hero-text\"><h1 id=\"file-name\" class=\"file-title\">" + name + "</h1>";
  card += "<p class=\"file-facts\">" + format_size(page.size) + "</p></div></div>\n";
  card += "<p class=\"expiry\"><img src=\"/_/icon-clock.svg\" alt=\"\" width=\"18\" height=\"18\">Scade il " +
          format_expiry(page.expires_at) + "</p>\n";
  card += "<a class=\"button button-wide\" href=\"" + escape(page.download_href) +
          "\" download><img src=\"/_/icon-download.svg\" alt=\"\" width=\"20\" height=\"20\">Scarica</a>\n";
  card += "</section>\n";
  return plain_page(name + " · Kelvo Drive", card);
}

std::string expired_link_page() {
  return plain_page("Link scaduto · Kelvo Drive",
                    notice_card("icon-clock.svg", "Questo link è scaduto",
                                "Il file non è più disponibile qui. Chiedi a chi te l'ha mandato di crearne uno "
                                "nuovo: bastano pochi secondi."));
}

std::string not_found_page() {
  return plain_page(
      "Qui non c'è niente · Kelvo Drive",
      notice_card("icon-cloud.svg", "Qui non c'è niente",
                  "Questo indirizzo non porta da nessuna parte. Controlla di averlo copiato per intero."));
}

std::string message_page(const std::string& title, const std::string& text) {
  const std::string heading = escape(title);
  return plain_page(heading + " · Kelvo Drive", notice_card("mark.svg", heading, escape(text)));
}

std::string transfer_page(const TransferPage& page) {
  const Scene& shown = scene(page.scene);
  const std::string heading = blank(page.title) ? "Inviami dei file" : escape(page.title);
  std::string body = "<img class=\"scene\" src=\"/_/" + std::string(shown.file) + "\" alt=\"\">\n";
  body += std::string(kMasthead) + "<main class=\"stage\">\n" + transfer_card(page) + "</main>\n";
  body += "<footer class=\"colophon\">" + std::string(shown.name) + " · Kelvo Drive</footer>\n";
  body += "<script src=\"/_/transfer.js\" defer></script>\n";
  return render({heading + " · Kelvo Drive",
                 " class=\"transfer\" data-max-file=\"" + std::to_string(page.max_file_bytes) + "\"", body});
}

}  // namespace kelvo::server::web
