// PageReceipt: one file a visitor sends through a transfer page, received as it arrives.
//
// The body is cut into 4 MiB chunks as it comes in; each is hashed and stored for the page's
// owner (so it deduplicates against the owner's other files). When the body is complete the
// file is committed under "Ricevuti/" with the first free name ("a.pdf", "a (2).pdf", ...): a
// commit never replaces an object, so two visitors sending the same name at once both keep
// their file. When the visitor left a name or a message, a small text file beside it,
// "<file>.messaggio.txt", keeps them. A receipt dropped before its end gives back the day's
// allowance it had reserved; its chunks are collected like those of any unfinished upload.
// A file that would take the owner above the quota, or the disk below its free-space watermark,
// is refused (507) at its first bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/content/manifest.h"
#include "server/store/store.h"
#include "server/web/web_exchange.h"

namespace kelvo::server::web {

struct Sending {
  std::string owner;      // the page's account
  std::string file_name;  // as received_name made it
  std::string from;       // the visitor's name, may be empty
  std::string note;       // the visitor's message, may be empty
  std::optional<std::string> content_type;
  std::uint64_t declared = 0;  // Content-Length, already reserved against the daily limit
};

class PageReceipt : public RequestBody {
 public:
  // `done` runs when the receipt ends, however it ends (it frees the receiving slot).
  PageReceipt(Store& store, Sending sending, std::function<void()> done);
  ~PageReceipt() override;

  std::optional<WebResponse> receive(std::span<const char> data) override;
  WebResponse finish() override;

 private:
  // put_chunk stores one chunk for the owner; store_chunk puts the buffer's as the file's next.
  std::expected<ChunkRef, StoreError> put_chunk(std::span<const std::uint8_t> bytes, std::uint64_t offset);
  std::optional<WebResponse> store_chunk();
  // commit_unique commits under the first free numbering of `name` and returns the name used.
  std::expected<std::string, StoreError> commit_unique(Manifest manifest, const std::string& name);
  // refusal is the visitor's answer to a store error; `doing` names the step for the log.
  static WebResponse refusal(const StoreError& error, const std::string& doing);
  std::expected<void, StoreError> store_note(const std::string& stored_name);

  Store& store_;
  Sending sending_;
  std::function<void()> done_;
  Account owner_;
  std::vector<std::uint8_t> buffer_;
  std::vector<ChunkRef> chunks_;
  std::uint64_t received_ = 0;
  bool committed_ = false;
};

// SAVE_FAILED is what a visitor reads when the server could not keep a file.
inline constexpr std::string_view SAVE_FAILED = "Il server non è riuscito a salvare il file. Riprova più tardi.";

// OWNER_FULL and SERVER_FULL are what a visitor reads when there is no room for the file: the
// page's owner has used up the quota, or the server's disk is nearly full.
inline constexpr std::string_view OWNER_FULL =
    "Lo spazio del destinatario è esaurito: il file non può essere ricevuto.";
inline constexpr std::string_view SERVER_FULL = "Il server non ha più spazio per ricevere file. Riprova più tardi.";

// json_error is the answer the transfer page's script shows: {"error": text}.
WebResponse json_error(int status, const std::string& text);

}  // namespace kelvo::server::web
