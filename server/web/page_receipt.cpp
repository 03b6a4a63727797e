/*
 * Receives a transfer-page upload in pieces. receive checks the running total against the declared
 * length and checks for room before anything is counted. It then cuts the stream into CHUNK_SIZE
 * pieces, each hashed and stored for the owner as it fills. finish stores the last partial chunk
 * and commits a manifest whose chunk offsets run end to end, under the first free numbered name in
 * the owner's received folder; it then adds an optional note file. Until the commit succeeds, the
 * destructor gives back the reserved allowance, and done_ runs however the receipt ends.
 */
#include "server/web/page_receipt.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "server/protocol/log.h"
#include "server/web/received_name.h"

namespace kelvo::server::web {
namespace {

// MAX_NUMBERED is how far numbering goes before a name counts as taken for good.
constexpr int MAX_NUMBERED = 1000;

WebResponse json_response(int status, const nlohmann::json& body) {
  return text_response(status, "application/json", body.dump());
}

// utc_time writes "2026-12-13 17:40 UTC".
std::string utc_time(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

}  // namespace

WebResponse json_error(int status, const std::string& text) { return json_response(status, {{"error", text}}); }

PageReceipt::PageReceipt(Store& store, Sending sending, std::function<void()> done)
    : store_(store), sending_(std::move(sending)), done_(std::move(done)), owner_{sending_.owner, "", false} {
  // A file smaller than one chunk reserves only its declared size, not a full chunk.
  buffer_.reserve(std::min<std::uint64_t>(CHUNK_SIZE, sending_.declared));
}

PageReceipt::~PageReceipt() {
  // committed_ is set only after a successful commit, so a failure anywhere in finish still
  // releases the allowance.
  if (!committed_) {
    if (auto released = store_.pages().release_received(sending_.owner, sending_.declared); !released)
      log_line(0, "web: cannot give back a page's allowance: " + to_string(released.error()));
  }
  if (done_) done_();
}

WebResponse PageReceipt::refusal(const StoreError& error, const std::string& doing) {
  if (error.kind == StoreError::Kind::OverQuota) return json_error(507, std::string(OWNER_FULL));
  if (error.kind == StoreError::Kind::InsufficientStorage) return json_error(507, std::string(SERVER_FULL));
  log_line(0, "web: " + doing + ": " + to_string(error));
  return json_error(500, std::string(SAVE_FAILED));
}

std::optional<WebResponse> PageReceipt::receive(std::span<const char> data) {
  // The check comes before received_ grows: with 10 declared and 8 received, a 5-byte piece gets a
  // 400 and nothing is added.
  if (received_ + data.size() > sending_.declared) return json_error(400, "Il file è più lungo di quanto annunciato.");
  // Room for the whole declared size is checked only while nothing has been counted yet.
  if (received_ == 0) {
    if (auto room = store_.objects().check_room(owner_, sending_.declared); !room)
      return refusal(room.error(), "cannot make room for a received file");
  }
  received_ += data.size();
  while (!data.empty()) {
    // One call may fill and store several chunks, and a store error stops the loop with its
    // refusal.
    const std::size_t take = std::min(data.size(), CHUNK_SIZE - buffer_.size());
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (buffer_.size() == CHUNK_SIZE) {
      if (auto refused = store_chunk()) return refused;
    }
  }
  return std::nullopt;
}

std::expected<ChunkRef, StoreError> PageReceipt::put_chunk(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  const ChunkHash hash = hash_chunk(bytes);
  if (auto stored = store_.chunks().put(owner_, hash, bytes); !stored) return std::unexpected(stored.error());
  return ChunkRef{hash, offset, bytes.size()};
}

std::optional<WebResponse> PageReceipt::store_chunk() {
  // Offsets run end to end: the first chunk is at 0, and each later one starts where the previous
  // ended.
  const std::uint64_t offset = chunks_.empty() ? 0 : chunks_.back().offset + chunks_.back().len;
  auto chunk = put_chunk(buffer_, offset);
  if (!chunk) return refusal(chunk.error(), "cannot store a received chunk");
  chunks_.push_back(*chunk);
  buffer_.clear();
  return std::nullopt;
}

WebResponse PageReceipt::finish() {
  // A body that ended short of Content-Length is refused here, and the chunks already stored are
  // not committed.
  if (received_ != sending_.declared) return json_error(400, "Il file è arrivato incompleto.");
  if (!buffer_.empty()) {
    if (auto refused = store_chunk()) return std::move(*refused);
  }
  Manifest manifest;
  manifest.size = received_;
  manifest.mtime = store_.options().clock();
  manifest.content_type = sending_.content_type;
  manifest.chunks = std::move(chunks_);
  auto stored_name = commit_unique(std::move(manifest), sending_.file_name);
  if (!stored_name) return refusal(stored_name.error(), "cannot commit a received file");
  committed_ = true;
  // The file is already committed, so a failed note is only logged and the answer stays 201.
  if (!sending_.from.empty() || !sending_.note.empty()) {
    if (auto noted = store_note(*stored_name); !noted)
      log_line(0, "web: cannot keep a sender's message: " + to_string(noted.error()));
  }
  return json_response(201, {{"name", *stored_name}});
}

std::expected<std::string, StoreError> PageReceipt::commit_unique(Manifest manifest, const std::string& name) {
  const std::string folder = owner_.home_prefix() + std::string(RECEIVED_FOLDER);
  // Only KeyExists moves on to the next numbering. After 1000 taken names the KeyExists error
  // reaches refusal, which logs it and answers 500.
  for (int n = 1; n <= MAX_NUMBERED; ++n) {
    const std::string candidate = numbered(name, n);
    manifest.key = folder + candidate;
    auto committed = store_.objects().commit(owner_, manifest, CommitMode::IfAbsent);
    if (committed) return candidate;
    if (committed.error().kind != StoreError::Kind::KeyExists) return std::unexpected(committed.error());
  }
  return std::unexpected(StoreError{StoreError::Kind::KeyExists, folder + name});
}

std::expected<void, StoreError> PageReceipt::store_note(const std::string& stored_name) {
  std::string text;
  if (!sending_.from.empty()) text += "Da: " + sending_.from + "\n";
  const std::int64_t now = store_.options().clock();
  text += "Ricevuto: " + utc_time(now) + "\n";
  text += "File: " + stored_name + "\n";
  if (!sending_.note.empty()) text += "\n" + sending_.note + "\n";
  // The whole note is stored as one chunk at offset 0, whatever its length.
  auto chunk = put_chunk(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0);
  if (!chunk) return std::unexpected(chunk.error());
  Manifest note;
  note.size = text.size();
  note.mtime = now;
  note.content_type = "text/plain; charset=utf-8";
  note.chunks = {*chunk};
  // The note's name is passed through received_name and then numbered like any file, so it never
  // replaces an existing object.
  auto committed = commit_unique(std::move(note), received_name(stored_name + ".messaggio.txt"));
  if (!committed) return std::unexpected(committed.error());
  return {};
}

}  // namespace kelvo::server::web
