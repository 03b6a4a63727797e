// SqlConnection: one connection of the metadata database, inside the transaction that
// Database::read or Database::write opened on it, and Query, one statement in use on it.
//
// Store operations write their SQL once, in the form both engines accept, with numbered
// parameters ?1, ?2, ... (the PostgreSQL engine turns them into $1, $2, ...; placeholders.h).
// Where the engines have no common form the caller picks one of two texts with `sql_for`
// (sql.h). Every value is bound, never spliced into SQL. This is the raw interface; store
// operations use the one-call helpers of sql.h.
//
//   auto q = c.query("SELECT count(*) FROM objects WHERE size > ?1");
//   if (!q) return std::unexpected(q.error());
//   q->bind(1, min_size);
//   auto row = q->next();
//   if (!row) return std::unexpected(row.error());
//   return q->int64(0);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/store/store_error.h"

namespace kelvo::server {

// Engine names the database behind a connection.
enum class Engine { Sqlite, Postgresql };

// Statement is what an engine does for a Query (below).
class Statement {
 public:
  virtual ~Statement() = default;
  virtual void bind_int(int index, std::int64_t value) = 0;
  virtual void bind_text(int index, std::string_view text) = 0;
  virtual void bind_blob(int index, std::span<const std::uint8_t> bytes) = 0;
  virtual void bind_null(int index) = 0;
  [[nodiscard]] virtual std::expected<bool, StoreError> next() = 0;
  virtual std::int64_t int64(int column) const = 0;
  virtual std::string text(int column) const = 0;
  virtual std::span<const std::uint8_t> blob(int column) const = 0;
  virtual bool is_null(int column) const = 0;
};

// Query is one statement in use: bind values, then step through rows with `next` or run it to
// the end with `run`. Destroying it frees the statement for its next use.
class Query {
 public:
  explicit Query(std::unique_ptr<Statement> statement) : statement_(std::move(statement)) {}

  // bind sets parameter `index` (1-based, as ?1, ?2 in the SQL). A failed bind is reported by
  // the following `next` or `run`.
  Query& bind(int index, std::int64_t value) {
    statement_->bind_int(index, value);
    return *this;
  }
  Query& bind(int index, std::string_view text) {
    statement_->bind_text(index, text);
    return *this;
  }
  Query& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Query& bind_blob(int index, std::span<const std::uint8_t> bytes) {
    statement_->bind_blob(index, bytes);
    return *this;
  }
  Query& bind_null(int index) {
    statement_->bind_null(index);
    return *this;
  }
  Query& bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
  }
  Query& bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // next steps once: true when a row is ready to be read, false when the statement is done.
  [[nodiscard]] std::expected<bool, StoreError> next() { return statement_->next(); }
  // run steps until the statement is done, ignoring any rows.
  [[nodiscard]] std::expected<void, StoreError> run();

  // Column readers of the current row (0-based). Text and blob views stay valid until the next
  // step. A boolean column reads as 0 or 1.
  std::int64_t int64(int column) const { return statement_->int64(column); }
  std::string text(int column) const { return statement_->text(column); }
  std::span<const std::uint8_t> blob(int column) const { return statement_->blob(column); }
  bool is_null(int column) const { return statement_->is_null(column); }

 private:
  std::unique_ptr<Statement> statement_;
};

// Rows says how a statement's rows are fetched: all at once (the common case), or a batch at a
// time for a walk over more rows than fit in memory (PostgreSQL then reads through a cursor).
enum class Rows { AtOnce, Streamed };

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;

  virtual Engine engine() const = 0;
  // query returns the statement for `sql`, prepared on first use and cached.
  [[nodiscard]] virtual std::expected<Query, StoreError> query(std::string_view sql, Rows rows = Rows::AtOnce) = 0;
  // exec runs SQL without parameters (schema steps, settings); it may hold several statements.
  [[nodiscard]] virtual std::expected<void, StoreError> exec(const char* sql) = 0;
  // changes is the number of rows the last INSERT, UPDATE or DELETE touched.
  virtual std::int64_t changes() const = 0;
};

}  // namespace kelvo::server
