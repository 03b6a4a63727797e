// answer_bucket: a published folder as a read-only, anonymous S3 endpoint. The bucket is
// resolved on every request, so withdrawing it takes effect at once. Keys are the object keys
// below the folder: "Foto/2024" published as "viaggi" serves "ada/Foto/2024/roma.jpg" as
// "roma.jpg". A key is only ever appended to the folder's prefix, so no key (not even
// "../x") reaches outside the folder.
#pragma once

#include <string_view>

#include "server/store/store.h"
#include "server/web/web_exchange.h"

namespace kelvo::server::web {

// `key` is the decoded key after the bucket (empty for the bucket itself).
WebResponse answer_bucket(Store& store, const WebRequest& request, std::string_view bucket, std::string_view key);

}  // namespace kelvo::server::web
