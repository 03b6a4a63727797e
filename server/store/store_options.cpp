/*
 * Checks the operator's storage settings against their ranges and supplies the default clock.
 * check_options reports only the first setting it finds out of range, as an InvalidSetting error
 * whose text names the setting and the range to use.
 */
#include "server/store/store_options.h"

#include <chrono>

namespace kelvo::server {
namespace {

StoreError invalid_setting(std::string text) { return StoreError{StoreError::Kind::InvalidSetting, std::move(text)}; }

}  // namespace

// Whole seconds since the epoch of the system clock; duration_cast truncates toward zero.
std::int64_t system_clock_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<StoreError> check_options(const StoreOptions& o) {
  // The checks run in a fixed order and the first failure returns, so a page size of 0 yields
  // "page size 0: use 1 to 100000" even when later settings are also wrong.
  if (o.page_size == 0 || o.page_size > MAX_PAGE_SIZE)
    return invalid_setting("page size " + std::to_string(o.page_size) + ": use 1 to " + std::to_string(MAX_PAGE_SIZE));
  if (o.photo_tolerance_bits > MAX_PHOTO_TOLERANCE_BITS)
    return invalid_setting("photo tolerance " + std::to_string(o.photo_tolerance_bits) + " bits: use 0 to " +
                           std::to_string(MAX_PHOTO_TOLERANCE_BITS));
  if (o.trash_days == 0 || o.trash_days > MAX_TRASH_DAYS)
    return invalid_setting("trash days " + std::to_string(o.trash_days) + ": use 1 to " +
                           std::to_string(MAX_TRASH_DAYS));
  if (o.max_versions > MAX_VERSIONS)
    return invalid_setting("versions " + std::to_string(o.max_versions) + ": use 0 to " + std::to_string(MAX_VERSIONS));
  if (o.chunk_grace_secs < 0) return invalid_setting("chunk grace must not be negative");
  if (o.sweep_interval_secs <= 0) return invalid_setting("sweep interval must be positive");
  if (o.token_ttl_secs <= 0) return invalid_setting("token lifetime must be positive");
  if (o.max_tokens_per_account == 0) return invalid_setting("an account must be allowed at least one token");
  return std::nullopt;
}

}  // namespace kelvo::server
