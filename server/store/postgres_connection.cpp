/*
 * Runs the store's SQL on PostgreSQL through libpqxx behind the engine-neutral Statement
 * interface. A PostgresStatement collects bound values and, on its first next, asks its
 * PostgresConnection to run a prepared statement, or to declare a cursor that it then reads in
 * batches. The connection caches prepared statements under their ?N text, with each parameter's
 * type OID, which parameters uses to hex-escape values bound to BYTEA. Transactions are explicit
 * BEGIN, COMMIT and ROLLBACK over one nontransaction, and failure records whether the open
 * transaction is aborted or must be retried.
 */
#include "server/store/postgres_connection.h"

#include <pqxx/pqxx>

#include <charconv>

#include "server/store/placeholders.h"

namespace kelvo::server {
namespace {

// Type OIDs of pg_type that change how a value is written or read.
constexpr std::uint32_t BOOL_OID = 16;
constexpr std::uint32_t BYTEA_OID = 17;

// Rows a streamed statement fetches from its cursor at a time.
constexpr int CURSOR_BATCH = 256;

// Settings of every connection: no notices on standard error, BYTEA results in hex.
constexpr const char* SESSION_SETTINGS = "SET client_min_messages = warning; SET bytea_output = 'hex'";

}  // namespace

// PostgresParameter is a value written for libpq: text, or NULL.
struct PostgresParameter {
  std::optional<std::string> text;
};

}  // namespace kelvo::server

namespace pqxx {
// Lets libpqxx pass a PostgresParameter among dynamic parameters: an absent text is sent as SQL
// NULL, anything else as its characters.
template <>
struct string_traits<kelvo::server::PostgresParameter> {
  static constexpr const char* name() noexcept { return "PostgresParameter"; }
  static constexpr bool has_null() noexcept { return true; }
  static bool is_null(const kelvo::server::PostgresParameter& p) { return !p.text; }
  static kelvo::server::PostgresParameter null() { return {}; }
  static void from_string(const char text[], kelvo::server::PostgresParameter& p) { p.text = text; }
  static std::string to_string(const kelvo::server::PostgresParameter& p) { return p.text.value_or(""); }
};
}  // namespace pqxx

namespace kelvo::server {
namespace {

// Writes bytes in BYTEA's hex input form, two lowercase digits per byte after a \x head: bytes
// 0x01 and 0xAB become \x01ab, so any byte, zero included, survives a text parameter.
std::string hex_escaped(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + 2 * bytes.size());
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(DIGITS[u >> 4]);
    out.push_back(DIGITS[u & 0xF]);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// bytea_bytes decodes BYTEA's hex output ("\x0102").
std::vector<std::uint8_t> bytea_bytes(std::string_view text) {
  // The \x head is dropped when present, then each pair of digits makes one byte: "\x0102" gives
  // {1, 2}. The halved size leaves out a trailing odd digit, and hex_digit reads a non-hex
  // character as 0.
  if (text.substr(0, 2) == "\\x") text.remove_prefix(2);
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(hex_digit(text[2 * i]) * 16 + hex_digit(text[2 * i + 1]));
  return out;
}

// parameters writes each value for its parameter's type: text and blobs bound to BYTEA in hex.
std::vector<PostgresParameter> parameters(const std::vector<PostgresValue>& values,
                                          const std::vector<std::uint32_t>& types) {
  std::vector<PostgresParameter> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const PostgresValue& v = values[i];
    // Types are known only for prepared statements; execute passes none, so its values are never
    // hex-escaped.
    const std::uint32_t type = i < types.size() ? types[i] : 0;
    switch (v.kind) {
      case PostgresValue::Kind::Null:
        out.push_back({});
        break;
      case PostgresValue::Kind::Int:
        out.push_back({v.bytes});
        break;
      case PostgresValue::Kind::Text:
      case PostgresValue::Kind::Blob:
        out.push_back({type == BYTEA_OID ? hex_escaped(v.bytes) : v.bytes});
        break;
    }
  }
  return out;
}

// first_line is PostgreSQL's message without its "ERROR:" head and the lines that follow.
std::string first_line(std::string_view message) {
  // A message such as "ERROR:  relation x does not exist\nLINE 1: ..." becomes "relation x does
  // not exist".
  message = message.substr(0, message.find('\n'));
  for (std::string_view head : {"ERROR:", "FATAL:"}) {
    if (message.substr(0, head.size()) == head) message.remove_prefix(head.size());
  }
  while (!message.empty() && message.front() == ' ') message.remove_prefix(1);
  return std::string(message);
}

bool counts_changes(std::string_view sql) {
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n')) sql.remove_prefix(1);
  for (std::string_view verb : {"INSERT", "UPDATE", "DELETE"})
    if (sql.substr(0, verb.size()) == verb) return true;
  return false;
}

// PostgresStatement holds a statement's values until its first step, then its rows: all at once,
// or a batch at a time from a cursor.
class PostgresStatement final : public Statement {
 public:
  PostgresStatement(PostgresConnection& connection, std::string sql, Rows rows)
      : connection_(connection), sql_(std::move(sql)), streamed_(rows == Rows::Streamed) {}

  ~PostgresStatement() override {
    if (cursor_) connection_.close_cursor(*cursor_);
  }

  void bind_int(int index, std::int64_t value) override {
    set(index, {PostgresValue::Kind::Int, std::to_string(value)});
  }
  void bind_text(int index, std::string_view text) override {
    set(index, {PostgresValue::Kind::Text, std::string(text)});
  }
  void bind_blob(int index, std::span<const std::uint8_t> bytes) override {
    set(index, {PostgresValue::Kind::Blob, std::string(bytes.begin(), bytes.end())});
  }
  void bind_null(int index) override { set(index, {}); }

  // A bad bind index is reported only here, since the bind methods return nothing. The first call
  // runs the statement and later calls advance a row. A streamed statement fetches another batch
  // once the current one is used up, unless the last batch came back short. decoded_ is cleared
  // because it belongs to the previous row.
  std::expected<bool, StoreError> next() override {
    if (bad_index_) return std::unexpected(internal_error("postgresql bind: parameter index out of range"));
    decoded_.clear();
    if (!started_) {
      started_ = true;
      if (auto begun = start(); !begun) return std::unexpected(begun.error());
    } else {
      ++row_;
    }
    if (streamed_ && row_ >= rows_.size() && !exhausted_) {
      if (auto fetched = fetch(); !fetched) return std::unexpected(fetched.error());
    }
    return row_ < rows_.size();
  }

  std::int64_t int64(int column) const override {
    if (is_null(column)) return 0;
    const pqxx::field field = rows_[row_][column];
    // PostgreSQL writes booleans as t or f, so they read as 1 or 0; other columns parse as
    // decimal, and an unparsable value stays 0.
    if (rows_.column_type(column) == BOOL_OID) return field.c_str()[0] == 't' ? 1 : 0;
    std::int64_t value = 0;
    const char* text = field.c_str();
    std::from_chars(text, text + field.size(), value);
    return value;
  }

  std::string text(int column) const override {
    if (is_null(column)) return {};
    auto bytes = blob(column);
    return std::string(bytes.begin(), bytes.end());
  }

  std::span<const std::uint8_t> blob(int column) const override {
    if (is_null(column)) return {};
    const pqxx::field field = rows_[row_][column];
    if (rows_.column_type(column) != BYTEA_OID)
      return {reinterpret_cast<const std::uint8_t*>(field.c_str()), field.size()};
    // A BYTEA column is decoded once per row and kept in decoded_, so its span stays valid while
    // other columns are read, until next clears it.
    auto [it, inserted] = decoded_.try_emplace(column);
    if (inserted) it->second = bytea_bytes(std::string_view(field.c_str(), field.size()));
    return it->second;
  }

  bool is_null(int column) const override { return rows_[row_][column].is_null(); }

 private:
  void set(int index, PostgresValue value) {
    // An out-of-range index is only remembered, for next to report. Binding ?3 before ?1 and ?2
    // leaves those two as Null until they are bound.
    if (index < 1 || index > 65535) {
      bad_index_ = true;
      return;
    }
    if (values_.size() < static_cast<std::size_t>(index)) values_.resize(static_cast<std::size_t>(index));
    values_[static_cast<std::size_t>(index) - 1] = std::move(value);
  }

  std::expected<void, StoreError> start() {
    if (streamed_) {
      // A streamed statement only declares its cursor here; its first rows come from the fetch
      // that next makes right after.
      auto cursor = connection_.open_cursor(sql_, values_);
      if (!cursor) return std::unexpected(cursor.error());
      cursor_ = std::move(*cursor);
      return {};
    }
    auto result = connection_.execute_prepared(sql_, values_);
    if (!result) return std::unexpected(result.error());
    rows_ = std::move(*result);
    exhausted_ = true;
    return {};
  }

  std::expected<void, StoreError> fetch() {
    auto batch = connection_.execute("FETCH FORWARD " + std::to_string(CURSOR_BATCH) + " FROM " + *cursor_, {});
    if (!batch) return std::unexpected(batch.error());
    rows_ = std::move(*batch);
    row_ = 0;
    // A batch shorter than CURSOR_BATCH is the last: 600 rows arrive as 256, 256 and 88, and the
    // 88 ends fetching; exactly 512 rows need one more, empty fetch.
    exhausted_ = rows_.size() < static_cast<std::size_t>(CURSOR_BATCH);
    return {};
  }

  PostgresConnection& connection_;
  std::string sql_;
  bool streamed_;
  std::vector<PostgresValue> values_;
  bool bad_index_ = false;
  bool started_ = false;
  bool exhausted_ = false;
  std::optional<std::string> cursor_;
  pqxx::result rows_;
  std::size_t row_ = 0;
  // decoded_ holds the BYTEA columns of the current row read so far, decoded.
  mutable std::unordered_map<int, std::vector<std::uint8_t>> decoded_;
};

}  // namespace

StoreError postgres_error(std::string_view sqlstate, std::string_view message) {
  if (sqlstate == "53100") return StoreError{StoreError::Kind::InsufficientStorage, ""};
  return internal_error("postgresql: " + first_line(message));
}

bool is_retryable(std::string_view sqlstate) { return sqlstate == "40001" || sqlstate == "40P01"; }

PostgresConnection::PostgresConnection(std::unique_ptr<pqxx::connection> connection)
    : connection_(std::move(connection)), work_(std::make_unique<pqxx::nontransaction>(*connection_)) {}

PostgresConnection::~PostgresConnection() {
  // Runs while work_ still exists to send ROLLBACK.
  rollback();
  work_.reset();
}

std::expected<std::unique_ptr<PostgresConnection>, StoreError> PostgresConnection::connect(const std::string& uri) {
  try {
    auto connection = std::make_unique<pqxx::connection>(uri);
    // Never reconnect behind a transaction's back: a lost connection fails the transaction.
    // (Deprecated in libpqxx 6, whose reconnecting is still on by default.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    connection->inhibit_reactivation(true);
#pragma GCC diagnostic pop
    std::unique_ptr<PostgresConnection> c(new PostgresConnection(std::move(connection)));
    if (auto set = c->exec(SESSION_SETTINGS); !set) return std::unexpected(set.error());
    return c;
  } catch (const std::exception& e) {
    return std::unexpected(internal_error("postgresql: cannot connect: " + first_line(e.what())));
  }
}

bool PostgresConnection::broken() const { return !connection_->is_open(); }

// This must be called inside a catch block: it rethrows the exception in flight to classify it.
// Any failure sets failed_, which makes commit roll back instead.
StoreError PostgresConnection::failure() {
  failed_ = true;
  try {
    throw;
  } catch (const pqxx::serialization_failure& e) {
    must_retry_ = true;
    return internal_error("postgresql: " + first_line(e.what()));
  } catch (const pqxx::deadlock_detected& e) {
    must_retry_ = true;
    return internal_error("postgresql: " + first_line(e.what()));
  } catch (const pqxx::sql_error& e) {
    // A generic sql_error can still carry a retryable SQLSTATE.
    if (is_retryable(e.sqlstate())) must_retry_ = true;
    return postgres_error(e.sqlstate(), e.what());
  } catch (const pqxx::broken_connection& e) {
    return internal_error("postgresql: connection lost: " + first_line(e.what()));
  } catch (const std::exception& e) {
    return internal_error("postgresql: " + first_line(e.what()));
  }
}

std::expected<const PostgresConnection::Prepared*, StoreError> PostgresConnection::prepared(const std::string& sql) {
  if (auto found = prepared_.find(sql); found != prepared_.end()) return &found->second;
  auto text = numbered_dollar_parameters(sql);
  if (!text) return std::unexpected(internal_error("postgresql: a statement with an unnumbered parameter: " + sql));
  // Names run kelvo_1, kelvo_2 and on by cache size; a failed preparation is unprepared and not
  // cached, so the next statement reuses its name.
  Prepared p{"kelvo_" + std::to_string(prepared_.size() + 1), {}, counts_changes(sql)};
  try {
    connection_->prepare(p.name, *text);
    // prepare_now makes the server prepare at once, so pg_prepared_statements lists the statement
    // and its parameter_types can be read in order of the ordinality n.
    connection_->prepare_now(p.name);
    const pqxx::result types = work_->exec_params(
        "SELECT t::oid FROM pg_prepared_statements, unnest(parameter_types) WITH ORDINALITY AS p(t, n) "
        "WHERE name = $1 ORDER BY n",
        p.name);
    for (const auto& row : types) p.types.push_back(row[0].as<std::uint32_t>());
  } catch (...) {
    StoreError error = failure();
    try {
      connection_->unprepare(p.name);
    } catch (...) {
    }
    return std::unexpected(error);
  }
  return &prepared_.emplace(sql, std::move(p)).first->second;
}

std::expected<pqxx::result, StoreError> PostgresConnection::execute_prepared(const std::string& sql,
                                                                             const std::vector<PostgresValue>& values) {
  auto p = prepared(sql);
  if (!p) return std::unexpected(p.error());
  // More values than parameters means a bind index past the statement's last ?N.
  if (values.size() > (*p)->types.size())
    return std::unexpected(internal_error("postgresql bind: parameter index out of range"));
  try {
    const auto params = parameters(values, (*p)->types);
    pqxx::result result = work_->exec_prepared((*p)->name, pqxx::prepare::make_dynamic_params(params));
    // changes_ keeps its last value across statements that are not INSERT, UPDATE or DELETE.
    if ((*p)->counts_changes) changes_ = static_cast<std::int64_t>(result.affected_rows());
    return result;
  } catch (...) {
    return std::unexpected(failure());
  }
}

std::expected<pqxx::result, StoreError> PostgresConnection::execute(const std::string& sql,
                                                                    const std::vector<PostgresValue>& values) {
  try {
    // Without values the text runs as a plain query.
    if (values.empty()) return work_->exec(sql);
    return work_->exec_params(sql, pqxx::prepare::make_dynamic_params(parameters(values, {})));
  } catch (...) {
    return std::unexpected(failure());
  }
}

std::expected<std::string, StoreError> PostgresConnection::open_cursor(const std::string& sql,
                                                                       const std::vector<PostgresValue>& values) {
  // The statement prepared alone tells the parameters' types; the cursor's query infers the same.
  auto p = prepared(sql);
  if (!p) return std::unexpected(p.error());
  const std::string name = "kelvo_cursor_" + std::to_string(++cursors_);
  // numbered_dollar_parameters cannot fail here, since prepared has already converted the same
  // text. The cursors_ counter keeps cursor names unique on this connection.
  const std::string declare = "DECLARE " + name + " NO SCROLL CURSOR FOR " + *numbered_dollar_parameters(sql);
  try {
    const auto params = parameters(values, (*p)->types);
    if (params.empty()) {
      work_->exec(declare);
    } else {
      work_->exec_params(declare, pqxx::prepare::make_dynamic_params(params));
    }
    return name;
  } catch (...) {
    return std::unexpected(failure());
  }
}

void PostgresConnection::close_cursor(const std::string& name) {
  // A cursor ends with its transaction, and after a failed statement PostgreSQL refuses CLOSE.
  // Errors are noted by failure but not returned, since this runs from a destructor.
  if (!in_transaction_ || failed_) return;
  try {
    work_->exec("CLOSE " + name);
  } catch (...) {
    (void)failure();
  }
}

std::expected<Query, StoreError> PostgresConnection::query(std::string_view sql, Rows rows) {
  return Query(std::make_unique<PostgresStatement>(*this, std::string(sql), rows));
}

std::expected<void, StoreError> PostgresConnection::exec(const char* sql) {
  try {
    work_->exec(sql);
    return {};
  } catch (...) {
    return std::unexpected(failure());
  }
}

std::expected<void, StoreError> PostgresConnection::begin(Isolation isolation) {
  must_retry_ = false;
  failed_ = false;
  // Migration takes the session's default isolation level.
  const char* sql = isolation == Isolation::Serializable ? "BEGIN ISOLATION LEVEL SERIALIZABLE"
                    : isolation == Isolation::Snapshot   ? "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY"
                                                         : "BEGIN";
  auto begun = exec(sql);
  // in_transaction_ is set only when BEGIN succeeded, so rollback sends no ROLLBACK outside a
  // transaction.
  in_transaction_ = begun.has_value();
  return begun;
}

std::expected<void, StoreError> PostgresConnection::commit() {
  // PostgreSQL answers COMMIT of a transaction that a failed statement aborted by rolling it
  // back: that must not pass for a commit.
  if (failed_) {
    rollback();
    return std::unexpected(internal_error("postgresql: transaction aborted by a failed statement"));
  }
  auto done = exec("COMMIT");
  // Whatever COMMIT returns, the transaction is over, so a later rollback sends nothing.
  in_transaction_ = false;
  return done;
}

void PostgresConnection::rollback() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  try {
    // Errors are swallowed and nothing is sent on a closed connection, so rollback never throws.
    if (connection_->is_open()) work_->exec("ROLLBACK");
  } catch (...) {
  }
}

}  // namespace kelvo::server
