// Fuzzes how the server reads the JSON of an account or administration request: any text is
// refused or parsed, and every accessor answers with a value in its range or a refusal naming
// the member, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_fields.h"
#include "server/protocol/rpc_request.h"
#include "server/store/quota.h"

namespace {

using kelvo::fuzz::check;
using kelvo::server::RpcRequest;

constexpr std::size_t MOST_IDS = 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto request = RpcRequest::parse(text);
  if (!request) return 0;
  for (const char* name : {"ids", "id", "before", "key", "ref", "all", "quota", "name", "scene"}) {
    if (auto ids = request->ids(name, MOST_IDS)) {
      check(ids->size() <= MOST_IDS);
      for (std::int64_t id : *ids) check(id > 0);
    }
    if (auto id = request->id(name)) check(*id > 0);
    if (auto before = request->optional_id(name); before && *before) check(**before > 0);
    if (auto quota = request->quota(name)) check(*quota <= kelvo::server::MAX_QUOTA);
    (void)request->string(name);
    (void)request->optional_string(name);
    (void)request->flag(name);
    (void)request->integer(name);
    (void)request->optional_quota(name);
  }
  return 0;
}
