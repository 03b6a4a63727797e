// The pages the server's web face shows to people: a share link's page, the pages that say a
// link expired or an address leads nowhere, and the transfer page. Every text is Italian, every
// value that comes from a user (file names, page titles) is escaped, and no page holds inline
// script or style: styles, scripts, typefaces and artwork are assets under "/_/" (web_assets.h),
// so a strict Content-Security-Policy applies.
//
//   respond(200, "text/html; charset=utf-8", link_page({name, size, expires_at, "/l/ab12?download=1"}));
#pragma once

#include <cstdint>
#include <string>

namespace kelvo::server::web {

// format_size writes a size as the pages (and the application) show it: "512 byte", "12 KB",
// "1,2 MB", "3,45 GB".
std::string format_size(std::uint64_t bytes);

struct LinkPage {
  std::string name;             // the file's name (last segment of the key), any bytes
  std::uint64_t size = 0;       // bytes, shown as "1,2 MB" (decimal units, Italian style)
  std::int64_t expires_at = 0;  // seconds since 1970, shown as "13 dicembre 2026, 17:40" (UTC)
  std::string download_href;    // where "Scarica" leads (a relative URL)
};

// link_page: the brand's header, the file's name, size and expiry, and a "Scarica" button.
std::string link_page(const LinkPage& page);

// expired_link_page: the link has expired (served with 410).
std::string expired_link_page();

// not_found_page: nothing here (404): unknown links, pages and hosts; says nothing of why.
std::string not_found_page();

// message_page: a short page with a title and one sentence, for the other refusals a person may
// meet (429 too many requests, 500, 503).
std::string message_page(const std::string& title, const std::string& text);

struct TransferPage {
  std::string title;                 // the owner's title, any bytes (escaped)
  std::int64_t scene = 0;            // 0 "Sera sul Ceresio", 1 "Alba in Leventina",
                                     // 2 "Nebbia sul Piano di Magadino"; others show scene 0
  std::uint64_t max_file_bytes = 0;  // the largest file a visitor may send
};

// transfer_page: the owner's title on the chosen scene and the form that sends files. The page
// script (transfer.js) sends each file as the raw body of
//   POST /_/send?file=<name>&from=<sender name>&note=<message>      (values percent-encoded)
// with a progress bar per file; the server answers 201 {"name": "<name it was stored under>"}
// or an error status with {"error": "<Italian text to show>"}.
std::string transfer_page(const TransferPage& page);

}  // namespace kelvo::server::web
