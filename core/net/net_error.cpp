/*
 * Turns a NetError into text by visiting its kind with one overload per alternative; io_error
 * wraps a stream failure as Io.
 */
#include "core/net/net_error.h"

namespace kelvo {

std::string to_string(const NetError& error) {
  struct Text {
    std::string operator()(const NetError::Wire& e) const { return "wire error: " + to_string(e.error); }
    std::string operator()(const NetError::Frame& e) const { return "frame error: " + to_string(e.error); }
    std::string operator()(const NetError::StreamClosed&) const { return "stream closed"; }
    std::string operator()(const NetError::Io& e) const { return "i/o: " + e.text; }
  };
  // std::visit needs an overload for every alternative of kind.
  return std::visit(Text{}, error.kind);
}

NetError io_error(const net::StreamError& error) { return NetError{NetError::Io{net::to_string(error)}}; }

}  // namespace kelvo
