/*
 * Converts the JSON replies of the trash, restore, purge, versions and links operations into
 * record structs, writes those records back as JSON, and builds the matching request bodies. Each
 * reader parses without exceptions and checks the shape of the reply. It then walks every object
 * with Fields, which keeps only the first missing or mistyped member, prefixed with where it was
 * found, and returns a placeholder value so the record can still be built. Callers check problem()
 * after the whole record is built. Writers and request builders share dump, which emits compact
 * JSON.
 */
#include "core/connection/account_records.h"

#include <nlohmann/json.hpp>

namespace kelvo {
namespace {

using json = nlohmann::json;

template <typename T>
using Read = std::expected<T, std::string>;

// Fields reads the members of one object of a reply, remembering the first problem.
class Fields {
 public:
  Fields(const json& object, std::string where) : object_(object), where_(std::move(where)) {
    // For a value that is not an object, this is the first problem recorded. member then returns
    // null for every name, so later reads add nothing, because only the first problem is kept.
    if (!object_.is_object()) fail("must be an object");
  }

  std::int64_t integer(const char* name) {
    const json* value = member(name);
    // Signed integers pass, and so do unsigned ones up to INT64_MAX. For example,
    // 9223372036854775808 is parsed as unsigned and rejected here rather than wrapping to a
    // negative number. A float such as 1.0 fails is_number_integer.
    if (value == nullptr || !value->is_number_integer() ||
        (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX)) {
      fail(std::string("\"") + name + "\" must be an integer");
      return 0;
    }
    return value->get<std::int64_t>();
  }

  std::uint64_t count(const char* name) {
    const json* value = member(name);
    // Only unsigned values pass. nlohmann stores a non-negative integer literal as unsigned, so 0
    // and 5 are accepted and -1 is rejected.
    if (value == nullptr || !value->is_number_unsigned()) {
      fail(std::string("\"") + name + "\" must be a non-negative integer");
      return 0;
    }
    return value->get<std::uint64_t>();
  }

  std::optional<std::int64_t> optional_integer(const char* name) {
    const json* value = member(name);
    // Null gives nullopt, but an absent member falls through to integer and is reported as
    // missing. optional_text, by contrast, accepts absence.
    if (value != nullptr && value->is_null()) return std::nullopt;
    return integer(name);
  }

  // optional_text reads a string that may be null or absent (older servers leave it out).
  std::optional<std::string> optional_text(const char* name) {
    const json* value = member(name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return text(name);
  }

  std::string text(const char* name) {
    const json* value = member(name);
    if (value == nullptr || !value->is_string()) {
      fail(std::string("\"") + name + "\" must be a string");
      return {};
    }
    return value->get<std::string>();
  }

  const std::optional<std::string>& problem() const { return problem_; }

 private:
  const json* member(const char* name) {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
  }
  void fail(std::string what) {
    // For example: "trash reply: element 2: \"key\" must be a string".
    if (!problem_) problem_ = where_ + ": " + what;
  }

  // This holds a reference, so the json must outlive Fields; in read_array it is an element of the
  // document parsed in that same call.
  const json& object_;
  std::string where_;
  std::optional<std::string> problem_;
};

Read<json> parse(const std::string& reply) {
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  json j = json::parse(reply, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(std::string("reply is not JSON"));
  return j;
}

// read_array reads a reply that is an array of objects, each with `one`.
template <typename T, typename One>
Read<std::vector<T>> read_array(const std::string& reply, const std::string& what, One one) {
  auto j = parse(reply);
  if (!j) return std::unexpected(what + " reply: " + j.error());
  if (!j->is_array()) return std::unexpected(what + " reply: must be an array");
  std::vector<T> out;
  out.reserve(j->size());
  for (std::size_t i = 0; i < j->size(); ++i) {
    // Elements are numbered from 1 in messages.
    Fields fields((*j)[i], what + " reply: element " + std::to_string(i + 1));
    // The members of a braced initialiser are evaluated left to right, so the problem reported is
    // the first bad field in the order the lambda lists them.
    T record = one(fields);
    if (fields.problem()) return std::unexpected(*fields.problem());
    out.push_back(std::move(record));
  }
  return out;
}

// Uses indent -1 for no whitespace and ensure_ascii false. Invalid UTF-8 is replaced rather than
// thrown on. The default json sorts object members by name, so every object comes out in ascending
// key order.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

Read<std::vector<TrashEntry>> read_trash(const std::string& reply) {
  return read_array<TrashEntry>(reply, "trash", [](Fields& f) {
    return TrashEntry{f.integer("id"),    f.text("key"),           f.count("size"),
                      f.integer("mtime"), f.integer("deleted_at"), f.integer("purge_at")};
  });
}

Read<std::vector<RestoredEntry>> read_restored(const std::string& reply) {
  auto j = parse(reply);
  if (!j) return std::unexpected("restore reply: " + j.error());
  if (!j->is_object() || !j->contains("restored"))
    return std::unexpected(std::string("restore reply: no \"restored\""));
  // The "restored" array is dumped and parsed again by read_array, so its errors read "restore
  // reply: element ...".
  return read_array<RestoredEntry>(dump((*j)["restored"]), "restore", [](Fields& f) {
    return RestoredEntry{f.integer("id"), f.text("key")};
  });
}

Read<std::uint64_t> read_purged(const std::string& reply) {
  auto j = parse(reply);
  if (!j) return std::unexpected("purge reply: " + j.error());
  Fields fields(*j, "purge reply");
  // On a problem this is a placeholder 0, and problem() is checked before it is returned.
  const std::uint64_t purged = fields.count("purged");
  if (fields.problem()) return std::unexpected(*fields.problem());
  return purged;
}

Read<std::vector<ObjectVersion>> read_versions(const std::string& reply) {
  return read_array<ObjectVersion>(reply, "versions", [](Fields& f) {
    return ObjectVersion{f.integer("id"), f.count("size"), f.integer("mtime"), f.integer("replaced_at"),
                         f.integer("purge_at")};
  });
}

Read<std::vector<LinkInfo>> read_links(const std::string& reply) {
  return read_array<LinkInfo>(reply, "links", [](Fields& f) {
    // url may be null or absent; created_at may be null but must be present.
    return LinkInfo{f.text("ref"),           f.text("key"),
                    f.optional_text("url"),  f.optional_integer("created_at"),
                    f.integer("expires_at"), f.count("downloads")};
  });
}

std::string write_trash(const std::vector<TrashEntry>& entries) {
  json out = json::array();
  for (const TrashEntry& e : entries)
    out.push_back({{"id", e.id},
                   {"key", e.key},
                   {"size", e.size},
                   {"mtime", e.mtime},
                   {"deleted_at", e.deleted_at},
                   {"purge_at", e.purge_at}});
  return dump(out);
}

std::string write_restored(const std::vector<RestoredEntry>& entries) {
  json out = json::array();
  for (const RestoredEntry& e : entries) out.push_back({{"id", e.id}, {"key", e.key}});
  return dump(json{{"restored", out}});
}

std::string write_versions(const std::vector<ObjectVersion>& versions) {
  json out = json::array();
  for (const ObjectVersion& v : versions)
    out.push_back(
        {{"id", v.id}, {"size", v.size}, {"mtime", v.mtime}, {"replaced_at", v.replaced_at}, {"purge_at", v.purge_at}});
  return dump(out);
}

std::string write_links(const std::vector<LinkInfo>& links) {
  json out = json::array();
  for (const LinkInfo& l : links)
    out.push_back({{"ref", l.ref},
                   {"url", l.url ? json(*l.url) : json()},
                   {"key", l.key},
                   {"created_at", l.created_at ? json(*l.created_at) : json()},
                   {"expires_at", l.expires_at},
                   {"downloads", l.downloads}});
  return dump(out);
}

namespace requests {

std::string trash_page(std::optional<std::int64_t> before) {
  // Without `before`, the body is an empty object.
  return before ? dump(json{{"before", *before}}) : std::string("{}");
}
std::string restore_trash(const std::vector<std::int64_t>& ids) { return dump(json{{"ids", ids}}); }
std::string purge_trash(const std::vector<std::int64_t>& ids) { return dump(json{{"ids", ids}}); }
std::string empty_trash() { return dump(json{{"all", true}}); }
std::string versions(const std::string& key) { return dump(json{{"key", key}}); }
// The initialiser order does not matter, since the members come out sorted: {"id":…,"key":…}.
std::string restore_version(const std::string& key, std::int64_t id) { return dump(json{{"id", id}, {"key", key}}); }
std::string revoke_link(const std::string& ref) { return dump(json{{"ref", ref}}); }

}  // namespace requests

}  // namespace kelvo
