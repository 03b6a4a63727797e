// PostgresConnection: one connection to the PostgreSQL metadata database (libpqxx), with its
// prepared statements, driven by PostgresDatabase's transactions.
//
// The store's SQL is prepared once per connection, with ?N turned into $N (placeholders.h).
// Values travel as text: PostgreSQL's type for each parameter (read once from
// pg_prepared_statements) says how a value is written, so that a text bound to a BYTEA column
// arrives byte for byte (hex), whatever bytes it holds; BYTEA results are decoded back. A
// failure of a statement with SQLSTATE 40001 (serialization failure) or 40P01 (deadlock) marks
// the transaction for a retry; 53100 (disk full) is InsufficientStorage; anything else is
// Internal with PostgreSQL's message. Errors never carry the connection URI.
//
//   auto c = PostgresConnection::connect(uri);
//   c->begin(Access::Write);  ... queries ...  c->commit();
#pragma once

#include <pqxx/pqxx>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/store/database.h"
#include "server/store/sql_connection.h"

namespace kelvo::server {

// PostgresValue is one bound parameter, before it is written for its parameter's type.
struct PostgresValue {
  enum class Kind { Null, Int, Text, Blob };
  Kind kind = Kind::Null;
  std::string bytes;  // the decimal digits of an Int, the bytes of a Text or Blob
};

class PostgresConnection final : public SqlConnection {
 public:
  // connect opens a connection to `uri` (a libpq URI). Errors: Internal, with libpq's reason.
  [[nodiscard]] static std::expected<std::unique_ptr<PostgresConnection>, StoreError> connect(const std::string& uri);

  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;
  ~PostgresConnection() override;

  Engine engine() const override { return Engine::Postgresql; }
  [[nodiscard]] std::expected<Query, StoreError> query(std::string_view sql, Rows rows = Rows::AtOnce) override;
  [[nodiscard]] std::expected<void, StoreError> exec(const char* sql) override;
  std::int64_t changes() const override { return changes_; }

  // begin opens a transaction for `access`: SERIALIZABLE for writes, REPEATABLE READ READ ONLY
  // for reads; migrate for schema steps (READ COMMITTED: they run under an advisory lock).
  enum class Isolation { Serializable, Snapshot, Migration };
  [[nodiscard]] std::expected<void, StoreError> begin(Isolation isolation);
  [[nodiscard]] std::expected<void, StoreError> commit();
  // rollback ends any transaction left open; it never fails.
  void rollback();
  // must_retry is true when a statement since `begin` failed with a serialization failure or a
  // deadlock: the transaction is lost and its work must run again from the start.
  bool must_retry() const { return must_retry_; }
  // broken is true once the connection to the server is lost; the pool then makes a new one.
  bool broken() const;

  // Used by this engine's statements.
  [[nodiscard]] std::expected<pqxx::result, StoreError> execute(const std::string& sql,
                                                                const std::vector<PostgresValue>& values);
  [[nodiscard]] std::expected<pqxx::result, StoreError> execute_prepared(const std::string& sql,
                                                                         const std::vector<PostgresValue>& values);
  [[nodiscard]] std::expected<std::string, StoreError> open_cursor(const std::string& sql,
                                                                   const std::vector<PostgresValue>& values);
  void close_cursor(const std::string& name);

 private:
  struct Prepared {
    std::string name;
    std::vector<std::uint32_t> types;  // the type OID of each parameter
    bool counts_changes = false;       // an INSERT, UPDATE or DELETE, whose rows `changes` counts
  };

  PostgresConnection(std::unique_ptr<pqxx::connection> connection);
  std::expected<const Prepared*, StoreError> prepared(const std::string& sql);
  // failure turns the exception in flight into a StoreError and notes a retry or a broken link.
  StoreError failure();

  std::unique_ptr<pqxx::connection> connection_;
  std::unique_ptr<pqxx::nontransaction> work_;
  std::unordered_map<std::string, Prepared> prepared_;
  std::int64_t changes_ = 0;
  bool must_retry_ = false;
  // failed_ is true once a statement of the open transaction failed: PostgreSQL then refuses
  // every statement until ROLLBACK.
  bool failed_ = false;
  bool in_transaction_ = false;
  std::uint64_t cursors_ = 0;
};

// postgres_error maps a PostgreSQL failure to the store's errors: SQLSTATE 53100 (disk full)
// is InsufficientStorage, anything else Internal with the server's message.
StoreError postgres_error(std::string_view sqlstate, std::string_view message);

// is_retryable is true for the SQLSTATEs after which a transaction is run again: 40001
// (serialization failure) and 40P01 (deadlock detected).
bool is_retryable(std::string_view sqlstate);

}  // namespace kelvo::server
