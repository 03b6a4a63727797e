// SQL helpers: one call per statement, so that a store function reads as its SQL, the mapping of
// its rows and its own error cases.
//
// Every helper takes the connection of the caller's transaction (Database::read or write),
// prepares `sql` on it (cached, see SqlConnection::query), binds `params` to ?1, ?2, ... in order and
// steps the statement. Each fails with Internal (InsufficientStorage on a full disk), and nothing else:
//   - the engine's name and its message when preparing or stepping fails, a constraint violation
//     included ("sqlite: UNIQUE constraint failed: accounts.email", "postgresql: duplicate key ...");
//   - "sqlite bind: " (or "postgresql bind: ") and the reason when a parameter cannot be bound.
//
// The SQL is the form both engines accept. Where they have none, `sql_for` picks one of two
// texts kept side by side:
//   run(db, sql_for(db, {"... SQLite's ...", "... PostgreSQL's ..."}), params...);
//
// Parameters: an integer (bool as 0 or 1; an unsigned one as the signed integer of the same bits),
// text (std::string, std::string_view, a literal), a blob (any value that converts to
// std::span<const std::uint8_t>: a digest, a std::vector or std::array of bytes), or NULL
// (std::nullopt, or an empty std::optional<std::string> / std::optional<std::int64_t>).
//
// A row is read as `Row`, which is either
//   - a column type: std::int64_t or another integer, bool (true when not 0), std::string,
//     std::vector<std::uint8_t>, or a std::optional of one of these (std::nullopt for NULL); a
//     NULL read as a type that is not optional is 0, false or empty;
//   - a std::tuple of column types, read from columns 0, 1, ... in order;
//   - any type built as Row{c0, c1, ...} (an aggregate, say) when `Columns` name the column types.
//
//   auto user = one<UserRecord, std::string, std::string, bool, std::string>(
//       db, "SELECT name, email, admin, s3_access_key FROM accounts WHERE name = ?1", name);
//   if (!user) return std::unexpected(user.error());
//   if (!*user) return std::unexpected(StoreError{Kind::NoSuchUser, name});
//   auto keys = all<std::string>(db, "SELECT key FROM objects WHERE key >= ?1 ORDER BY key", from);
//   STORE_TRY(run(db, "DELETE FROM tokens WHERE hash = ?1", sha256(token)));
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/store/sql_connection.h"
#include "server/store/store_error.h"

namespace kelvo::server {

namespace sql_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

template <class T>
void bind_param(Query& q, int index, const T& value) {
  if constexpr (std::integral<T>) {
    q.bind(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    q.bind_null(index);
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
    q.bind_blob(index, std::span<const std::uint8_t>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    q.bind(index, std::string_view(value));
  } else {
    q.bind(index, value);  // std::optional<std::string> or std::optional<std::int64_t>
  }
}

template <class T>
T column(const Query& q, int index) {
  if constexpr (IsOptional<T>::value) {
    if (q.is_null(index)) return std::nullopt;
    return column<typename T::value_type>(q, index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return q.int64(index) != 0;
  } else if constexpr (std::integral<T>) {
    return static_cast<T>(q.int64(index));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return q.text(index);
  } else {
    static_assert(std::is_same_v<T, std::vector<std::uint8_t>>, "not a column type");
    auto bytes = q.blob(index);
    return T(bytes.begin(), bytes.end());
  }
}

template <class Row, class... Columns, std::size_t... I>
Row row_of(const Query& q, std::index_sequence<I...>) {
  if constexpr (sizeof...(Columns) > 0) {
    return Row{column<Columns>(q, static_cast<int>(I))...};
  } else {
    return Row{column<std::tuple_element_t<I, Row>>(q, static_cast<int>(I))...};
  }
}

// read_row reads the current row of `q` as Row (see the file's comment).
template <class Row, class... Columns>
Row read_row(const Query& q) {
  if constexpr (sizeof...(Columns) > 0) {
    return row_of<Row, Columns...>(q, std::index_sequence_for<Columns...>{});
  } else if constexpr (IsTuple<Row>::value) {
    return row_of<Row>(q, std::make_index_sequence<std::tuple_size_v<Row>>{});
  } else {
    return column<Row>(q, 0);
  }
}

// no_more_rows steps once more and fails when the statement yields another row.
[[nodiscard]] std::expected<void, StoreError> no_more_rows(Query& q);

}  // namespace sql_detail

// EngineSql is one statement written twice, for the engines that share no form of it.
struct EngineSql {
  std::string_view sqlite;
  std::string_view postgresql;
};

// sql_for is the text of `sql` for the engine behind `db`.
inline std::string_view sql_for(const SqlConnection& db, EngineSql sql) {
  return db.engine() == Engine::Postgresql ? sql.postgresql : sql.sqlite;
}

// prepare returns the statement for `sql` with `params` bound, ready to step (a failed bind
// shows at its first step).
template <class... Params>
[[nodiscard]] std::expected<Query, StoreError> prepare(SqlConnection& db, std::string_view sql,
                                                       const Params&... params) {
  auto q = db.query(sql);
  if (!q) return q;
  int index = 0;
  (sql_detail::bind_param(*q, ++index, params), ...);
  return q;
}

// stream is `prepare` for a walk over more rows than fit in memory: the rows come a batch at a
// time (PostgreSQL reads them through a cursor).
template <class... Params>
[[nodiscard]] std::expected<Query, StoreError> stream(SqlConnection& db, std::string_view sql,
                                                      const Params&... params) {
  auto q = db.query(sql, Rows::Streamed);
  if (!q) return q;
  int index = 0;
  (sql_detail::bind_param(*q, ++index, params), ...);
  return q;
}

// run runs the statement to its end, ignoring any rows. SqlConnection::changes then tells how many
// rows an INSERT, UPDATE or DELETE touched.
template <class... Params>
[[nodiscard]] std::expected<void, StoreError> run(SqlConnection& db, std::string_view sql, const Params&... params) {
  auto q = prepare(db, sql, params...);
  if (!q) return std::unexpected(q.error());
  return q->run();
}

// exists is true when the statement yields at least one row; it reads no further.
template <class... Params>
[[nodiscard]] std::expected<bool, StoreError> exists(SqlConnection& db, std::string_view sql, const Params&... params) {
  auto q = prepare(db, sql, params...);
  if (!q) return std::unexpected(q.error());
  return q->next();
}

// one reads the statement's only row as Row, or std::nullopt when it yields none. A second row
// means the query does not say what its caller thinks: Internal, "more than one row where one
// was expected".
template <class Row, class... Columns, class... Params>
[[nodiscard]] std::expected<std::optional<Row>, StoreError> one(SqlConnection& db, std::string_view sql,
                                                                const Params&... params) {
  auto q = prepare(db, sql, params...);
  if (!q) return std::unexpected(q.error());
  auto row = q->next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Row>();
  std::optional<Row> value(sql_detail::read_row<Row, Columns...>(*q));
  if (auto done = sql_detail::no_more_rows(*q); !done) return std::unexpected(done.error());
  return value;
}

// all reads every row of the statement as Row, in the statement's order.
template <class Row, class... Columns, class... Params>
[[nodiscard]] std::expected<std::vector<Row>, StoreError> all(SqlConnection& db, std::string_view sql,
                                                              const Params&... params) {
  auto q = prepare(db, sql, params...);
  if (!q) return std::unexpected(q.error());
  std::vector<Row> rows;
  for (;;) {
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back(sql_detail::read_row<Row, Columns...>(*q));
  }
}

}  // namespace kelvo::server
