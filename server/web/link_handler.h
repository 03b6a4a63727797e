// answer_link: a share link, /l/<id>. A browser navigating to it gets a page with the file's
// name, size and expiry and a "Scarica" button; every other client (curl, wget, a script) and
// the button itself get the file, with its name in Content-Disposition. An expired link answers
// 410 and an unknown one 404, the same whether or not the object still exists.
#pragma once

#include <string_view>

#include "server/store/store.h"
#include "server/web/web_exchange.h"

namespace kelvo::server::web {

WebResponse answer_link(Store& store, const WebRequest& request, std::string_view id);

// not_found and gone answer a person with a page and anyone else with one line of text.
WebResponse not_found(const WebRequest& request);
WebResponse gone(const WebRequest& request);
WebResponse server_failure(const WebRequest& request);
WebResponse method_not_allowed(const WebRequest& request, std::string_view allow);

}  // namespace kelvo::server::web
