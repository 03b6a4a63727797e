/*
 * Builds the two ClientError constructors that need more than a field copy, one for a reply of the
 * wrong kind and one for an errno code, and renders any ClientError as text by visiting its
 * variant with one formatter per alternative.
 */
#include "core/client/client_error.h"

#include <cstring>

namespace kelvo {

ClientError ClientError::unexpected(const Message& reply) {
  return protocol("unexpected message: " + debug_string(reply));
}

ClientError ClientError::io_errno(int code) { return {Io{std::strerror(code)}}; }

std::string to_string(const ClientError& error) {
  struct Text {
    std::string operator()(const NetError& e) const { return to_string(e); }
    std::string operator()(const ClientError::Connect& e) const { return "connect: " + e.text; }
    std::string operator()(const ClientError::Server& e) const {
      return "server error " + std::to_string(e.code) + ": " + e.message;
    }
    std::string operator()(const ClientError::Protocol& e) const { return "protocol violation: " + e.text; }
    std::string operator()(const ClientError::Verify& e) const {
      return "chunk verification failed for " + e.hash.to_hex() + " (I5)";
    }
    std::string operator()(const ClientError::Io& e) const { return "i/o: " + e.text; }
  };
  // std::visit runs the operator matching the held alternative; a NetError goes through its own
  // to_string with no prefix added.
  return std::visit(Text{}, error.kind);
}

}  // namespace kelvo
