// ControlSocket: where the application, the command-line client and tests talk to a running
// drive, ~/.kelvo/drive.sock.
//
// One request per connection: a line (a word, a line feed). "signal-working-set" asks for a
// refresh of what changed, "reimport-all" for a fresh read of the whole account; neither is
// answered. "status" is answered with one JSON line, "unmount" with "ok" or "refused: {why}", each
// followed by a line feed. Only processes of the same user are heard; the socket is private
// (0600), and a second drive refuses to start while the first one answers on it.
//
//   auto socket = ControlSocket::listen(path, [&](ControlRequest r) { return handle(r); });
//   if (!socket) die(socket.error());
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kelvo::drive {

enum class ControlRequest { SignalWorkingSet, ReimportAll, Status, Unmount };

// parse_control_request reads a request line (its line feed already removed; a carriage return
// before it is tolerated); nothing for anything else.
std::optional<ControlRequest> parse_control_request(std::string_view line);

class ControlSocket {
 public:
  // Handler answers a request with the reply line without its line feed; "" sends nothing.
  using Handler = std::function<std::string(ControlRequest)>;

  // listen binds the socket at `path`, replacing one left by a drive that is gone, and serves it on
  // a thread of its own. Fails when another drive answers there or the socket cannot be made.
  static std::expected<std::unique_ptr<ControlSocket>, std::string> listen(std::filesystem::path path, Handler handler);
  // ~ControlSocket stops serving and removes the socket.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

 private:
  ControlSocket(std::filesystem::path path, int fd, Handler handler);
  void serve();
  void answer(int client);

  std::filesystem::path path_;
  int fd_;
  int wake_[2] = {-1, -1};
  Handler handler_;
  std::thread thread_;
};

}  // namespace kelvo::drive
