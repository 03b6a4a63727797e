// S3Client: signed requests to an S3-compatible object store, over libcurl.
//
// Every request is signed with AWS Signature Version 4 by libcurl itself (CURLOPT_AWS_SIGV4)
// and carries x-amz-content-sha256, the SHA-256 of its body, inside the signature. A PUT also
// carries Content-MD5: the service checks both against the bytes it received and refuses a
// body that does not match, and the ETag it answers, when it is an MD5, is checked against ours
// too — an object is stored once put_object returns, not merely sent. Bodies are never copied:
// a PUT reads the caller's bytes, a GET writes into the caller's buffer.
//
// A request that fails for a passing reason — no connection, a timeout, a cut transfer, 5xx,
// 429 or S3's RequestTimeout and SlowDown — is tried again after an exponentially growing wait
// with jitter (backoff.h), a bounded number of times. Others fail at once. A try that stalls,
// or outlasts `try_timeout`, counts as timed out. Connections are kept and reused, one handle
// per request at a time; any number of threads may call at once. TLS endpoints are verified
// against the system's authorities, or the bundle AWS_CA_BUNDLE names when it is set.
//
// No error, and no log, carries a credential or a signature.
//
//   S3Client s3(location, keys);
//   if (auto put = s3.put_object(key, bytes); !put) log(put.error().text);
//   auto got = s3.get_object(key, offset, buffer);        // a ranged GET into `buffer`
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/store/backoff.h"
#include "server/store/s3_credentials.h"
#include "server/store/s3_listing.h"
#include "server/store/s3_location.h"

namespace kelvo::server {

// S3Failure is why a request failed, after its retries.
struct S3Failure {
  long status = 0;   // the HTTP status; 0 when no answer came
  std::string code;  // S3's error code ("NoSuchKey", ...), or empty
  std::string text;  // the request and the reason, for logs

  bool not_found() const { return status == 404; }
};

struct S3ClientOptions {
  BackoffPolicy backoff;
  std::chrono::milliseconds connect_timeout{10000};
  // stall_timeout: a transfer slower than a byte a second for this long is cut off (and
  // retried); libcurl measures the speed over its last five seconds.
  std::chrono::seconds stall_timeout{30};
  // try_timeout bounds one try whatever its speed: a 4 MiB chunk at 256 kbit/s fits.
  std::chrono::milliseconds try_timeout{300000};
};

// ObjectInfo is what a HEAD tells of an object.
struct ObjectInfo {
  std::uint64_t size = 0;
  std::int64_t modified_at = 0;  // seconds since 1970
  std::string etag;              // without its quotes
};

class S3Client {
 public:
  S3Client(S3Location where, S3Credentials keys, S3ClientOptions options = {});
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;
  ~S3Client();

  const S3Location& location() const { return where_; }

  // put_object stores `body` under `key` and returns once the service holds it, checked.
  [[nodiscard]] std::expected<void, S3Failure> put_object(const std::string& key, std::span<const std::uint8_t> body);

  // Got is what a ranged read brought: the bytes written and the object's whole size.
  struct Got {
    std::size_t bytes = 0;
    std::uint64_t total = 0;
  };
  // holds_object is true when the object is there and holds exactly `body`, as far as its size
  // and its ETag (when that is an MD5) tell; an ETag of another kind never matches.
  [[nodiscard]] std::expected<bool, S3Failure> holds_object(const std::string& key, std::span<const std::uint8_t> body);

  // get_object reads up to out.size() bytes of the object from `offset` into `out` (fewer only
  // when the object ends first). An offset at or past the end fails with status 416.
  [[nodiscard]] std::expected<Got, S3Failure> get_object(const std::string& key, std::uint64_t offset,
                                                         std::span<std::uint8_t> out);

  // head_object describes the object, or nothing when there is none.
  [[nodiscard]] std::expected<std::optional<ObjectInfo>, S3Failure> head_object(const std::string& key);

  // delete_object removes the object; removing one that is not there succeeds too.
  [[nodiscard]] std::expected<void, S3Failure> delete_object(const std::string& key);

  // list_objects lists up to `max_keys` objects whose keys start with `prefix`, in key order,
  // from where `token` (a previous page's next_token; empty at first) left off.
  [[nodiscard]] std::expected<ListPage, S3Failure> list_objects(const std::string& prefix, const std::string& token,
                                                                int max_keys = 1000);

  struct Exchange;

 private:
  // perform runs one request with its retries.
  std::expected<void, S3Failure> perform(Exchange& exchange);
  // perform_once runs one try on a handle of the pool.
  void perform_once(Exchange& exchange);
  void* take_handle();
  void give_back(void* handle);

  S3Location where_;
  S3Credentials keys_;
  S3ClientOptions options_;
  std::string signing_;    // "aws:amz:REGION:s3"
  std::string ca_bundle_;  // AWS_CA_BUNDLE at construction, or empty
  std::mutex handles_mutex_;
  std::vector<void*> free_handles_;
};

}  // namespace kelvo::server
