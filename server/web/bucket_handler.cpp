/*
 * Answers S3-style requests on a published bucket, whose name resolves to an account and folder.
 * Every key the bucket shows is the owner's key with the "<account>/<folder>/" base removed.
 * Listings walk the owner's objects through repeated scans, folding keys into common prefixes, and
 * object reads hand the manifest to object_response. Store failures are logged in full, while the
 * client sees an S3 InternalError.
 */
#include "server/web/bucket_handler.h"

#include "server/protocol/log.h"
#include "server/store/object_rows.h"
#include "server/store/secret.h"
#include "server/web/http/http_date.h"
#include "server/web/object_response.h"
#include "server/web/s3/s3_xml.h"

namespace kelvo::server::web {
namespace {

constexpr const char* XML = "application/xml";

// Bucket is a resolved bucket: whose keys it shows and the prefix they start with.
struct Bucket {
  std::string name;
  Account owner;
  std::string base;  // "<account>/<folder>/"
};

WebResponse s3_error(const WebRequest& request, S3ErrorCode code, std::string message = {}) {
  if (message.empty()) message = std::string(s3_message(code));
  // The same random id appears in both the XML body and the x-amz-request-id header.
  const std::string request_id = random_hex(8);
  auto response =
      text_response(s3_status(code), XML, error_xml(S3Error{code, std::move(message)}, request.target.path, request_id),
                    Policy::Content);
  response.headers.emplace_back("x-amz-request-id", request_id);
  return response;
}

WebResponse s3_failure(const WebRequest& request, const StoreError& error) {
  // The store error's detail goes only to the log; the client's reply carries S3's generic
  // message.
  log_line(0, "web: bucket request failed: " + to_string(error));
  return s3_error(request, S3ErrorCode::InternalError);
}

WebResponse xml_response(std::string body) { return text_response(200, XML, std::move(body), Policy::Content); }

// PageBuilder collects a listing's page: objects and common prefixes up to max-keys, remembering
// the last one (where the next page resumes).
class PageBuilder {
 public:
  explicit PageBuilder(int max_keys) : max_keys_(max_keys) {}
  // Objects and common prefixes count alike against max-keys. With max-keys 0 the page is full
  // from the start, so the first row found only marks it truncated.
  bool full() const { return count_ >= max_keys_; }
  void add_object(ListedObject object) {
    result.next_after = object.key;
    result.objects.push_back(std::move(object));
    ++count_;
  }
  void add_prefix(std::string prefix) {
    result.next_after = prefix;
    result.common_prefixes.push_back(std::move(prefix));
    ++count_;
  }
  ListResult result;

 private:
  int max_keys_;
  int count_ = 0;
};

// list_objects walks the keys below the bucket and the request's prefix in order, rolling keys
// that continue past the delimiter into common prefixes and jumping over the rest of each.
std::expected<ListResult, StoreError> list_objects(Store& store, const Bucket& bucket, const ListRequest& request) {
  PageBuilder page(request.max_keys);
  page.result.bucket = bucket.name;
  const std::string full_prefix = bucket.base + request.prefix;
  const std::string end = prefix_end(full_prefix);
  std::string from = full_prefix;
  bool exclusive = false;
  // A resume point before the prefix is ignored: with prefix "b" and after "a" the walk still
  // starts at the prefix, inclusive. A resume point inside or past the prefix starts just after
  // that key.
  if (request.after && bucket.base + *request.after >= full_prefix) {
    from = bucket.base + *request.after;
    exclusive = true;
  }
  // Each scan asks for max-keys plus 2 rows, at most 1001 (max-keys 10 gives 12). So a page of up
  // to 999 can be filled, and the row after it seen, in one scan.
  const std::size_t batch = static_cast<std::size_t>(std::min(request.max_keys, 999)) + 2;
  for (;;) {
    auto rows = store.objects().scan(bucket.owner, from, exclusive, end, batch);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::move(page.result);
    bool jumped = false;
    for (auto& row : *rows) {
      std::string relative = row.key.substr(bucket.base.size());
      std::size_t cut = std::string::npos;
      // The delimiter is searched only after the prefix. With prefix "photos/" and delimiter "/",
      // "photos/2024/a.jpg" folds into "photos/2024/", while the prefix's own slash does not cut.
      if (!request.delimiter.empty()) cut = relative.find(request.delimiter, request.prefix.size());
      if (cut != std::string::npos) {
        std::string common = relative.substr(0, cut + request.delimiter.size());
        // A listing resumed after a common prefix skips the keys it stands for.
        if (!(request.after && common <= *request.after)) {
          if (page.full()) {
            page.result.truncated = true;
            return std::move(page.result);
          }
          page.add_prefix(common);
        }
        // Every other key under the common prefix is skipped by restarting the scan, inclusively,
        // at the bound that follows the prefix. The rest of this batch is dropped.
        from = prefix_end(bucket.base + common);
        exclusive = false;
        jumped = true;
        if (from.empty() || from >= end) return std::move(page.result);
        break;
      }
      if (page.full()) {
        page.result.truncated = true;
        return std::move(page.result);
      }
      page.add_object(ListedObject{std::move(relative), row.size, row.mtime, "\"" + row.tag + "\""});
      from = row.key;
      exclusive = true;
    }
    // After a jump the loop scans again from the new start. A short batch without a jump means the
    // range is exhausted, and a full one continues after its last key.
    if (!jumped && rows->size() < batch) return std::move(page.result);
  }
}

WebResponse get_object(Store& store, const WebRequest& request, const Bucket& bucket, std::string_view key) {
  auto manifest = store.objects().get(bucket.owner, bucket.base + std::string(key));
  if (!manifest) {
    // An invalid key is answered as an absent one.
    if (code(manifest.error()) == 404 || code(manifest.error()) == 400)
      return s3_error(request, S3ErrorCode::NoSuchKey);
    return s3_failure(request, manifest.error());
  }
  auto response = object_response(request, *manifest, store.chunks());
  // A 416 from object_response becomes an S3 InvalidRange error that keeps the headers
  // object_response set.
  if (response.status == 416) {
    auto refused = s3_error(request, S3ErrorCode::InvalidRange);
    refused.headers.insert(refused.headers.end(), response.headers.begin(), response.headers.end());
    return refused;
  }
  return response;
}

}  // namespace

WebResponse answer_bucket(Store& store, const WebRequest& request, std::string_view name, std::string_view key) {
  auto target = store.bindings().resolve(name);
  if (!target) {
    if (target.error().kind == StoreError::Kind::NoSuchBucket)
      return s3_error(request, S3ErrorCode::NoSuchBucket, "The specified bucket does not exist");
    return s3_failure(request, target.error());
  }
  // Keys are looked up under base, so key "a.jpg" in a bucket bound to folder "pics" of account
  // "ada" reads "ada/pics/a.jpg".
  const Bucket bucket{std::string(name), Account{target->account, "", false},
                      target->account + "/" + target->folder + "/"};
  switch (classify(request.method, key, request.target)) {
    case S3Operation::ListObjects: {
      auto list = parse_list_request(request.target);
      if (!list) return s3_error(request, list.error().code, list.error().message);
      auto result = list_objects(store, bucket, *list);
      if (!result) return s3_failure(request, result.error());
      return xml_response(list_result_xml(*list, *result));
    }
    case S3Operation::GetBucketLocation:
      return xml_response(location_xml());
    case S3Operation::HeadBucket:
      return text_response(200, XML, "", Policy::Content);
    case S3Operation::GetObject:
    case S3Operation::HeadObject:
      return get_object(store, request, bucket, key);
    case S3Operation::AccessDenied:
      return s3_error(request, S3ErrorCode::AccessDenied);
    case S3Operation::NotImplemented:
      break;
  }
  // Operations classified NotImplemented fall through the switch to this reply.
  return s3_error(request, S3ErrorCode::NotImplemented);
}

}  // namespace kelvo::server::web
