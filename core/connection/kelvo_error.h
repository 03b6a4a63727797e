// KelvoError: the only error the application receives from the core: a case and a finished text.
//
//   Connect  failures to reach or sign in to the server: "connection failed: ..."
//   Server   the server refused a request: "server error {code}: {message}"
//   Other    everything else, with the failure's own text ("stream closed", "i/o: ...", ...)
//
// `description` is the form an error display shows, e.g.
// KelvoKit.KelvoError.Server(message: "server error 401: bad credentials").
#pragma once

#include <string>

#include "core/client/client_error.h"

namespace kelvo {

struct KelvoError {
  enum class Kind { Connect, Server, Other };
  Kind kind = Kind::Other;
  std::string message;

  static KelvoError connect(const std::string& text) { return {Kind::Connect, "connection failed: " + text}; }
  static KelvoError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // from converts a protocol client error: Connect and Server keep their case, the rest are Other.
  static KelvoError from(const ClientError& error);

  friend bool operator==(const KelvoError&, const KelvoError&) = default;
};

// kind_name is "Connect", "Server" or "Other".
std::string kind_name(KelvoError::Kind kind);

// description is "KelvoKit.KelvoError." + the case + "(message: " + the quoted message + ")".
std::string description(const KelvoError& error);

template <typename T>
using KelvoResult = std::expected<T, KelvoError>;

}  // namespace kelvo
