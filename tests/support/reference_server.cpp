/*
 * Runs an in-process server over a throwaway folder for end-to-end tests. start makes a unique
 * temporary folder with mkdtemp and writes a freshly generated certificate and key into it. It
 * then calls open to bring up the store and server, and creates the administrator account. Any
 * failure throws a runtime_error through fail. open builds the store and server from options_ and
 * the saved locations, and records the bound port in options_, so restart (stop, then open) binds
 * the same port. The destructor stops both and deletes the folder.
 */
#include "tests/support/reference_server.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/net/dev_certificate.h"
#include "tests/support/test_backends.h"

namespace kelvo::testing {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("reference server: " + what); }

void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

std::unique_ptr<ReferenceServer> ReferenceServer::start(ReferenceServerOptions options) {
  std::unique_ptr<ReferenceServer> s(new ReferenceServer());
  s->options_ = options;
  // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the created folder's path; a
  // null return means no folder was made.
  std::string pattern = (options.base_dir / "kelvo-server-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("no temporary folder");
  s->dir_ = pattern;
  auto certs = net::make_dev_certificates({"localhost", "127.0.0.1", "::1"});
  if (!certs) fail(certs.error().text);
  s->ca_pem_ = certs->ca_pem;
  s->chunks_ = test_chunks_location("reference-server");
  write(s->dir_ / "cert.pem", certs->certificate_pem);
  write(s->dir_ / "key.pem", certs->key_pem);
  s->open();
  // This runs after open because it writes through store_, which open sets.
  auto created = s->store_->accounts().create({s->admin_name, s->admin_email, s->admin_password, true});
  if (!created) fail(to_string(created.error()));
  return s;
}

void ReferenceServer::open() {
  server::StoreOptions store_options;
  store_options.dir = dir_ / "data";
  // The same namespace on every restart.
  if (!metadata_) metadata_ = test_metadata_location("reference");
  store_options.metadata = *metadata_;
  store_options.chunks = chunks_;
  store_options.page_size = options_.page_size;
  store_options.password_cost = options_.password_cost;
  // Tests store little: a small watermark keeps them from failing on a fuller disk.
  store_options.min_free_bytes = 64ull << 20;
  auto store = server::Store::open(store_options);
  if (!store) fail(to_string(store.error()));
  store_ = std::move(*store);

  server::ServeOptions serve;
  serve.transport.certificate_file = (dir_ / "cert.pem").string();
  serve.transport.key_file = (dir_ / "key.pem").string();
  serve.parallelism = options_.parallelism;
  serve.announced = options_.announced;
  serve.limits = options_.limits;
  auto local = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
  auto server = server::Server::start(*store_, local, serve);
  if (!server) fail(server.error());
  server_ = std::move(*server);
  // With port 0 the system picked a port; storing it here makes the next open, after restart, bind
  // that same port and not a new free one.
  options_.port = server_->local().port();
}

ReferenceServer::~ReferenceServer() {
  stop();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string ReferenceServer::address() const { return "127.0.0.1:" + std::to_string(options_.port); }

ConnectOptions ReferenceServer::connect_options() const {
  ConnectOptions o;
  o.transport.extra_ca_pem = ca_pem_;
  return o;
}

void ReferenceServer::stop() {
  if (server_) server_->stop();
  server_.reset();
  // The server is stopped and released before the store it was started on, and open later
  // recreates both in the same order.
  store_.reset();
}

void ReferenceServer::restart() {
  stop();
  open();
}

void ReferenceServer::create_user(const std::string& name, const std::string& password, bool admin) {
  auto created = store_->accounts().create({name, name + "@example.org", password, admin});
  if (!created) fail(to_string(created.error()));
}

}  // namespace kelvo::testing
