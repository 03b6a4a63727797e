// Transport benchmark on loopback, client and server in separate processes (each with its own io
// thread, as in production):
//   - bulk: 1 GiB on one stream;
//   - chunks: 256 chunk uploads of 4 MiB (header + bytes, then a one-message answer), 16 in flight;
//   - calls: 10,000 sequential request/reply messages on one stream, p50 and p99;
//   - baseline: the same 1 GiB over TLS 1.3 on TCP (GnuTLS both ends, AES-128-GCM).
// CPU seconds per GB count both processes.
//
//   bench_net [--cc cubic|bbr2] [--payload BYTES] [--gib N]
#include "core/net/client_endpoint.h"
#include "core/net/dev_certificate.h"
#include "core/net/listener.h"
#include "core/net/message_stream.h"
#include "core/net/runtime.h"

#include <gnutls/gnutls.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace kelvo;
using Clock = std::chrono::steady_clock;

namespace {

// Settings for one run, shared by both processes: the forked server gets its copy at fork time, so
// everything it reads has to be set before the fork. The certificate fields are filled in main
// from freshly made certificates, and `only` is empty unless --only names one part.
struct Config {
  net::CongestionControl cc = net::CongestionControl::Cubic;
  std::size_t payload = 16384;
  std::size_t bulk_bytes = std::size_t{1} << 30;
  std::string only;  // run one part: bulk, chunks, tls or calls
  std::string cert_file, key_file, ca_pem;
};

// set_transport gives either side's options the controller and payload size under test.
void set_transport(const Config& config, net::TransportOptions& options) {
  // Both ends get the same controller and payload size, so the run measures one configuration and
  // never a mix of the two.
  options.congestion_control = config.cc;
  options.loopback_udp_payload = config.payload;
}

// Adds user and system time of this process, seconds and microseconds separately, e.g. 1 s 400000
// us user plus 0 s 700000 us system gives 2.1 s.
double cpu_seconds_self() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The command name in /proc/<pid>/stat sits in parentheses and may itself hold spaces, so fields
// are split only after the last ')'. Splitting starts two characters later, past ") ", which makes
// the state field index 0.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  std::vector<std::string> fields;
  std::size_t start = close + 2;
  while (start < line.size()) {
    auto end = line.find(' ', start);
    fields.push_back(line.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // utime and stime are fields 14 and 15 of the file, 12 and 13 after the name.
  double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
  // The stat fields count clock ticks, e.g. 250 ticks at 100 ticks per second are 2.5 s of CPU.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------------------------------------
// Server process

asio::awaitable<void> serve_stream(net::Stream stream) {
  // The first byte of each stream chooses the exchange: 'S' bulk, 'C' chunk upload, 'R'
  // request/reply. Any other byte closes the stream unanswered.
  std::uint8_t op = 0;
  if (!co_await stream.read_exact(std::span(&op, 1))) co_return;
  if (op == 'S' || op == 'C') {  // sink everything, answer with the count (one message for chunks)
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await stream.read_some(buffer);
      // The loop ends on an error or a zero-byte read, which comes once the client has finished
      // its side of the stream.
      if (!n || *n == 0) break;
      total += *n;
    }
    if (op == 'S') {
      // The count goes back as 8 raw bytes in host byte order. The client reads it the same way on
      // the same machine, and it becomes the byte figure of the bulk row.
      co_await stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(&total), sizeof(total)));
    } else {
      Message ack = msg::ChunkAck{.hash = {}, .class_ = DurabilityClass::Durable};
      co_await send_message(stream, ack);
    }
    (void)stream.finish();
  } else if (op == 'R') {  // request/reply until the client finishes
    for (;;) {
      auto request = co_await recv_message(stream);
      // An empty message, as opposed to an error, means the client finished the stream.
      if (!request || !*request) break;
      Message reply = msg::StatOk{.size = 5, .mtime = 0, .class_ = DurabilityClass::Cached};
      if (!co_await send_message(stream, reply)) break;
    }
    (void)stream.finish();
  }
}

// Each stream gets its own detached coroutine, so the 16 chunk streams in flight are served side
// by side rather than one after another.
asio::awaitable<void> serve_connection(std::shared_ptr<net::Connection> connection) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection->accept_stream();
    if (!stream) co_return;
    asio::co_spawn(executor, serve_stream(std::move(*stream)), asio::detached);
  }
}

// Connections are handled the same way, one detached coroutine each. The loop ends only when
// accept fails.
asio::awaitable<void> accept_loop(std::shared_ptr<net::Listener> listener) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto connection = co_await listener->accept();
    if (!connection) co_return;
    asio::co_spawn(executor, serve_connection(std::move(*connection)), asio::detached);
  }
}

// tls_sink accepts one TCP connection, runs TLS 1.3 on it and reads until the peer closes.
void tls_sink(int listen_fd, const Config& config) {
  // Only one TCP connection is ever accepted, so the TLS baseline can run once per server process.
  int fd = accept(listen_fd, nullptr, nullptr);
  gnutls_certificate_credentials_t credentials;
  gnutls_certificate_allocate_credentials(&credentials);
  gnutls_certificate_set_x509_key_file(credentials, config.cert_file.c_str(), config.key_file.c_str(),
                                       GNUTLS_X509_FMT_PEM);
  gnutls_session_t session;
  gnutls_init(&session, GNUTLS_SERVER);
  gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM", nullptr);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  gnutls_transport_set_int(session, fd);
  int rv;
  // Non-fatal handshake errors, such as an interrupted call, are retried. A fatal one skips the
  // read loop.
  do {
    rv = gnutls_handshake(session);
  } while (rv < 0 && !gnutls_error_is_fatal(rv));
  std::vector<char> buffer(256 * 1024);
  std::uint64_t total = 0;
  // Records are read until the client's close_notify (sent by gnutls_bye) makes gnutls_record_recv
  // return 0, or until an error.
  while (rv >= 0) {
    ssize_t n = gnutls_record_recv(session, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  // The byte total is sent back like the 'S' answer on QUIC, so both bulk rows report what the
  // server received.
  gnutls_record_send(session, &total, sizeof(total));
  gnutls_bye(session, GNUTLS_SHUT_WR);
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(credentials);
  close(fd);
}

[[noreturn]] void run_server(const Config& config, int report_fd) {
  net::ServerOptions options;
  set_transport(config, options);
  options.certificate_file = config.cert_file;
  options.key_file = config.key_file;
  // Port 0 lets the kernel choose free ports for both the UDP listener and the TCP socket below.
  // The chosen numbers reach the parent only through the pipe.
  auto listener = net::listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), options);
  if (!listener) {
    std::fprintf(stderr, "server: %s\n", listener.error().text.c_str());
    std::exit(1);
  }
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(tcp, 1);
  socklen_t length = sizeof(address);
  getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length);
  // The QUIC port comes first and the TCP port second, 4 bytes in all, which is exactly what main
  // reads.
  std::uint16_t ports[2] = {(*listener)->local().port(), ntohs(address.sin_port)};
  (void)!write(report_fd, ports, sizeof(ports));
  close(report_fd);
  // The QUIC side runs on the io executor. This thread meanwhile blocks in tls_sink, then sleeps
  // in pause() until the parent's SIGTERM ends the process, so the function never returns into
  // main's code.
  asio::co_spawn(net::io_executor(), accept_loop(*listener), asio::detached);
  tls_sink(tcp, config);
  for (;;) pause();
}

// ---------------------------------------------------------------------------------------------
// Client

struct Result {
  // A non-empty error marks the run as failed, and print_row then shows only the error.
  double seconds = 0;
  double client_cpu = 0;
  double server_cpu = 0;
  std::uint64_t bytes = 0;
  std::string error;
};

// Members are set in declaration order, so the wall clock and both CPU readings are taken as the
// Meter is built. stop() reports the differences since then.
struct Meter {
  pid_t server;
  Clock::time_point start = Clock::now();
  double client_cpu = cpu_seconds_self();
  double server_cpu;
  explicit Meter(pid_t pid) : server(pid), server_cpu(cpu_seconds_of(pid)) {}
  Result stop(std::uint64_t bytes) const {
    return Result{std::chrono::duration<double>(Clock::now() - start).count(),
                  cpu_seconds_self() - client_cpu,
                  cpu_seconds_of(server) - server_cpu,
                  bytes,
                  {}};
  }
};

// Whole 1 MiB pieces are sent until at least `size` bytes have gone out, so a size that is not a
// multiple of 1 MiB is rounded up. For example, 1.5 GiB is exactly 1536 pieces.
asio::awaitable<Result> bulk(std::shared_ptr<net::Connection> connection, std::uint64_t size, pid_t server) {
  Meter meter(server);
  auto stream = co_await connection->open_stream();
  if (!stream) co_return Result{.error = stream.error().text};
  const std::uint8_t op = 'S';
  co_await stream->write_all(std::span(&op, 1));
  std::vector<std::uint8_t> piece(1 << 20, 0x5a);
  for (std::uint64_t sent = 0; sent < size; sent += piece.size()) {
    if (auto written = co_await stream->write_all(piece); !written)
      co_return Result{.error = net::to_string(written.error())};
  }
  (void)stream->finish();
  std::uint64_t received = 0;
  if (auto read = co_await stream->read_exact(std::span(reinterpret_cast<std::uint8_t*>(&received), 8)); !read) {
    co_return Result{.error = net::to_string(read.error())};
  }
  co_return meter.stop(received);
}

// Workers share `next`, `count` and `error` through pointers into chunks(). Each claims a chunk by
// incrementing `next`, with no co_await between the check and the increment. The first error
// recorded stops every worker before its next chunk.
asio::awaitable<void> upload_chunks(std::shared_ptr<net::Connection> connection, const std::vector<std::uint8_t>* chunk,
                                    int* next, int count, std::string* error) {
  while (*next < count && error->empty()) {
    ++*next;
    auto stream = co_await connection->open_stream();
    if (!stream) {
      *error = stream.error().text;
      co_return;
    }
    const std::uint8_t op = 'C';
    co_await stream->write_all(std::span(&op, 1));
    if (auto written = co_await stream->write_all(*chunk); !written) {
      *error = net::to_string(written.error());
      co_return;
    }
    (void)stream->finish();
    auto ack = co_await recv_message(*stream);
    // An empty message means the stream ended without an acknowledgement. This differs from a read
    // error, which is reported with its own text.
    if (!ack || !*ack) *error = ack ? "no ack" : to_string(ack.error());
  }
}

asio::awaitable<Result> chunks(std::shared_ptr<net::Connection> connection, int count, int parallel, pid_t server) {
  Meter meter(server);
  // Each chunk carries 41 bytes on top of its 4 MiB, but the result below counts only count × 4
  // MiB.
  std::vector<std::uint8_t> chunk(41 + 4 * 1024 * 1024, 0x33);
  int next = 0;
  int running = parallel;
  std::string error;
  auto executor = co_await asio::this_coro::executor;
  // The timer serves only as a wake-up. The last worker to end cancels it, and the one-hour expiry
  // bounds the wait.
  asio::steady_timer done(executor, std::chrono::hours(1));
  for (int i = 0; i < parallel; ++i) {
    asio::co_spawn(executor, upload_chunks(connection, &chunk, &next, count, &error),
                   [&running, &done](std::exception_ptr) {
                     if (--running == 0) done.cancel();
                   });
  }
  // as_tuple turns the cancellation into a returned error code rather than an exception, so the
  // normal wake-up does not throw.
  co_await done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  Result result = meter.stop(static_cast<std::uint64_t>(count) * 4 * 1024 * 1024);
  result.error = error;
  co_return result;
}

// Each sample is one full round trip of a Stat request and its reply on the same stream, in
// microseconds. A failure stops early, so fewer than `count` samples may come back, and none if
// the stream cannot be opened.
asio::awaitable<std::vector<double>> calls(std::shared_ptr<net::Connection> connection, int count) {
  std::vector<double> micros;
  auto stream = co_await connection->open_stream();
  if (!stream) co_return micros;
  const std::uint8_t op = 'R';
  co_await stream->write_all(std::span(&op, 1));
  Message request = msg::Stat{.key = "bench/key"};
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    if (!co_await send_message(*stream, request)) break;
    auto reply = co_await recv_message(*stream);
    if (!reply || !*reply) break;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  (void)stream->finish();
  co_return micros;
}

// This is the TCP counterpart of bulk, with the same 1 MiB pieces and the same 8-byte answer. It
// also uses the same Meter, so the rows compare directly.
Result tls_over_tcp(std::uint16_t port, std::uint64_t size, const Config& config, pid_t server) {
  Meter meter(server);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return Result{.error = "connect"};
  gnutls_certificate_credentials_t credentials;
  gnutls_certificate_allocate_credentials(&credentials);
  gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(config.ca_pem.data())),
                    static_cast<unsigned>(config.ca_pem.size())};
  gnutls_certificate_set_x509_trust_mem(credentials, &ca, GNUTLS_X509_FMT_PEM);
  gnutls_session_t session;
  gnutls_init(&session, GNUTLS_CLIENT);
  gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM", nullptr);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  // 9 is the length of "localhost". The server name is sent, and gnutls_session_set_verify_cert
  // checks the certificate against the same name and the in-memory CA.
  gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
  gnutls_session_set_verify_cert(session, "localhost", 0);
  gnutls_transport_set_int(session, fd);
  int rv;
  do {
    rv = gnutls_handshake(session);
  } while (rv < 0 && !gnutls_error_is_fatal(rv));
  if (rv < 0) return Result{.error = gnutls_strerror(rv)};
  std::vector<char> piece(1 << 20, 0x5a);
  for (std::uint64_t sent = 0; sent < size;) {
    // gnutls_record_send may take less than the whole piece, so `sent` adds the bytes actually
    // sent rather than the piece size.
    ssize_t n = gnutls_record_send(session, piece.data(), piece.size());
    if (n < 0) return Result{.error = gnutls_strerror(static_cast<int>(n))};
    sent += static_cast<std::uint64_t>(n);
  }
  // Shutting down only the write side sends close_notify, which ends the server's read loop, while
  // still letting its byte count come back.
  gnutls_bye(session, GNUTLS_SHUT_WR);
  std::uint64_t received = 0;
  gnutls_record_recv(session, &received, sizeof(received));
  Result result = meter.stop(received);
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(credentials);
  close(fd);
  return result;
}

void print_row(const char* name, const Result& result) {
  if (!result.error.empty()) {
    std::printf("| %-40s | failed: %s |\n", name, result.error.c_str());
    return;
  }
  // Rates use decimal units. For example, 1 GiB (1.0737e9 bytes) in 2 s gives 536.9 MB/s, and 1.5
  // client CPU seconds give 1.40 s/GB.
  double gb = static_cast<double>(result.bytes) / 1e9;
  std::printf("| %-40s | %8.1f MB/s | %6.2f s | %5.2f + %5.2f = %5.2f CPU s/GB |\n", name,
              static_cast<double>(result.bytes) / 1e6 / result.seconds, result.seconds, result.client_cpu / gb,
              result.server_cpu / gb, (result.client_cpu + result.server_cpu) / gb);
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  // Flags are read in flag–value pairs. Unknown flags are ignored, as is a trailing flag with no
  // value, and any --cc value other than "bbr2" selects cubic.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--cc") config.cc = value == "bbr2" ? net::CongestionControl::Bbr2 : net::CongestionControl::Cubic;
    if (flag == "--payload") config.payload = std::stoul(value);
    // --gib accepts fractions, e.g. 0.5 becomes 536870912 bytes.
    if (flag == "--gib") config.bulk_bytes = static_cast<std::size_t>(std::stod(value) * (1 << 30));
    if (flag == "--only") config.only = value;
  }
  // The certificate names both localhost and 127.0.0.1. The server process reads the key and
  // certificate from files in the temporary directory, while the client trusts the CA from memory.
  auto certificates = net::make_dev_certificates({"localhost", "127.0.0.1"});
  if (!certificates) return 1;
  char dir[] = "/tmp/kelvo-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  config.cert_file = std::string(dir) + "/cert.pem";
  config.key_file = std::string(dir) + "/key.pem";
  config.ca_pem = certificates->ca_pem;
  std::ofstream(config.cert_file) << certificates->certificate_pem;
  std::ofstream(config.key_file) << certificates->key_pem;

  int report[2];
  if (pipe(report) != 0) return 1;
  pid_t server = fork();  // before the runtime starts: each process gets its own io thread
  if (server == 0) {
    close(report[0]);
    // run_server never returns, so the child never runs the client code below.
    run_server(config, report[1]);
  }
  // Closing the parent's write end means the read sees end-of-file, and main returns 1, if the
  // server exits before writing its ports.
  close(report[1]);
  std::uint16_t ports[2] = {0, 0};
  if (read(report[0], ports, sizeof(ports)) != sizeof(ports)) return 1;

  net::ClientOptions options;
  set_transport(config, options);
  options.extra_ca_pem = config.ca_pem;
  auto connection = net::block_on([&]() -> asio::awaitable<std::shared_ptr<net::Connection>> {
    auto endpoint = net::client_endpoint(options);
    if (!endpoint) co_return nullptr;
    // The connection goes to the UDP port the server reported, under the name its certificate
    // carries.
    auto connected = co_await (*endpoint)->connect(
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), ports[0]), "localhost");
    if (!connected) std::fprintf(stderr, "connect: %s\n", connected.error().text.c_str());
    co_return connected ? *connected : nullptr;
  }());
  if (!connection) return 1;

  std::printf("congestion control %s, loopback UDP payload %zu bytes\n\n",
              config.cc == net::CongestionControl::Bbr2 ? "bbr2" : "cubic", config.payload);
  std::printf("| %-40s | %13s | %8s | %29s |\n|---|---|---|---|\n", "transfer", "throughput", "time",
              "CPU (client + server)");
  // With no --only, every part runs in turn over the same QUIC connection and server.
  auto wanted = [&config](const char* part) { return config.only.empty() || config.only == part; };
  // Any size other than exactly 1 GiB is labelled in whole MiB, e.g. 1.5 GiB shows as "1536 MiB".
  std::string size =
      config.bulk_bytes == (std::size_t{1} << 30) ? "1 GiB" : std::to_string(config.bulk_bytes >> 20) + " MiB";
  if (wanted("bulk")) {
    print_row(("QUIC: " + size + " on one stream").c_str(), net::block_on(bulk(connection, config.bulk_bytes, server)));
  }
  if (wanted("chunks")) {
    print_row("QUIC: 256 x 4 MiB chunks, 16 in flight", net::block_on(chunks(connection, 256, 16, server)));
  }
  if (wanted("tls")) {
    print_row(("TLS 1.3 over TCP: " + size + " (baseline)").c_str(),
              tls_over_tcp(ports[1], config.bulk_bytes, config, server));
  }

  std::vector<double> micros;
  if (wanted("calls")) micros = net::block_on(calls(connection, 10'000));
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    // Indexes into the sorted samples: for 10,000 calls, p50 is element 5000 and p99 is element
    // 9900.
    std::printf("\nrequest/reply on one stream, %zu calls: p50 %.0f us, p99 %.0f us, max %.0f us\n", micros.size(),
                micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back());
  }
  // The server only ends on this signal, since its main thread sits in pause() after the TLS part.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  // The certificate and key files are removed along with the temporary directory.
  std::filesystem::remove_all(dir);
  return 0;
}
