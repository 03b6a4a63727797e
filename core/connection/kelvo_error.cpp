/*
 * Maps protocol client errors onto the three KelvoError cases, and renders an error's case name
 * and display text.
 */
#include "core/connection/kelvo_error.h"

#include "core/wire/message.h"

namespace kelvo {

KelvoError KelvoError::from(const ClientError& error) {
  // A Connect error keeps only its own text, which connect prefixes with "connection failed: ". A
  // Server error keeps the client error's full to_string text.
  if (auto* c = std::get_if<ClientError::Connect>(&error.kind)) return connect(c->text);
  if (std::holds_alternative<ClientError::Server>(error.kind)) return {Kind::Server, to_string(error)};
  return other(to_string(error));
}

std::string kind_name(KelvoError::Kind kind) {
  switch (kind) {
    case KelvoError::Kind::Connect:
      return "Connect";
    case KelvoError::Kind::Server:
      return "Server";
    case KelvoError::Kind::Other:
      // Other breaks out so that the return after the switch also covers any value outside the
      // three enumerators.
      break;
  }
  return "Other";
}

std::string description(const KelvoError& error) {
  return "KelvoKit.KelvoError." + kind_name(error.kind) + "(message: " + quoted(error.message) + ")";
}

}  // namespace kelvo
