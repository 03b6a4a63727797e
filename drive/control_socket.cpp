/*
 * Serves the control socket on a thread of its own. listen checks that the path fits, refuses when
 * a live process answers there, removes a stale socket file, binds the new one with mode 0600 and
 * starts the thread. serve polls the listening socket and a wake pipe and handles one client at a
 * time: answer checks the peer's user, reads one line, parses it and sends the handler's reply.
 * The destructor writes to the pipe to stop serve, joins the thread, then closes both descriptors
 * and removes the socket file.
 */
#include "drive/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvo::drive {
namespace {

// A request is one short word; a client that sends more, or nothing for this long, is dropped.
constexpr std::size_t MAX_REQUEST = 256;
// Applies to each wait for data, not to the whole request.
constexpr int REQUEST_TIMEOUT_MS = 2000;

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The memcpy also copies the terminating NUL, hence >=: with the 108-byte sun_path of Linux,
  // paths of up to 107 characters fit.
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// someone_answers is true when a process accepts connections at `address`.
bool someone_answers(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A stale socket file left by a process that is gone refuses the connection, so only a live
  // listener makes this true.
  const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

bool same_user(int client) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // SO_PEERCRED gives the credentials the peer had when it connected; they are compared with this
  // process's real user id.
  return ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

// read_line reads up to a line feed; nothing on a timeout, an overlong line or a closed socket.
std::optional<std::string> read_line(int client) {
  std::string line;
  char buffer[MAX_REQUEST];
  // The bound is checked before each recv, so a line feed that arrives in the read that crosses
  // MAX_REQUEST is still accepted.
  while (line.size() < MAX_REQUEST) {
    pollfd p{client, POLLIN, 0};
    // A poll error counts the same as a timeout.
    if (::poll(&p, 1, REQUEST_TIMEOUT_MS) <= 0) return std::nullopt;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    // Zero means the client closed the connection before sending a line feed.
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
    // Whatever follows the first line feed is dropped.
    if (const std::size_t end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ControlRequest> parse_control_request(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line == "signal-working-set") return ControlRequest::SignalWorkingSet;
  if (line == "reimport-all") return ControlRequest::ReimportAll;
  if (line == "status") return ControlRequest::Status;
  if (line == "unmount") return ControlRequest::Unmount;
  return std::nullopt;
}

std::expected<std::unique_ptr<ControlSocket>, std::string> ControlSocket::listen(std::filesystem::path path,
                                                                                 Handler handler) {
  const std::optional<sockaddr_un> address = address_of(path);
  if (!address) return std::unexpected("socket path too long: " + path.string());
  // Refusing here keeps a second drive from unlinking the socket of a running one.
  if (someone_answers(*address)) return std::unexpected("another drive is running (" + path.string() + ")");
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // A umask of 0177 makes bind create the socket file as 0600; the old mask is restored right
  // after.
  const mode_t before = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  ::umask(before);
  if (bound != 0 || ::listen(fd, 16) != 0) {
    // errno is saved before close, which may change it.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("listen on " + path.string() + ": " + why);
  }
  return std::unique_ptr<ControlSocket>(new ControlSocket(std::move(path), fd, std::move(handler)));
}

ControlSocket::ControlSocket(std::filesystem::path path, int fd, Handler handler)
    : path_(std::move(path)), fd_(fd), handler_(std::move(handler)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { serve(); });
}

ControlSocket::~ControlSocket() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  for (int end : wake_) {
    if (end >= 0) ::close(end);
  }
  ::unlink(path_.c_str());
}

void ControlSocket::serve() {
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so a stop wins over a waiting client.
    if (p[1].revents != 0) return;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and serving goes on.
    if (client < 0) continue;
    // Clients are served one at a time; a slow one holds the others back for up to
    // REQUEST_TIMEOUT_MS per wait.
    answer(client);
    ::close(client);
  }
}

void ControlSocket::answer(int client) {
  // Connections from another user are closed without a reply.
  if (!same_user(client)) return;
  const std::optional<std::string> line = read_line(client);
  if (!line) return;
  const std::optional<ControlRequest> request = parse_control_request(*line);
  if (!request) return;
  std::string reply = handler_(*request);
  // An empty reply from the handler sends nothing back.
  if (reply.empty()) return;
  reply += '\n';
  (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace kelvo::drive
