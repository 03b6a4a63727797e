// STORE_TRY: the store's one way to pass an error up.
//
// std::expected has no operator that returns early, so each step of a store operation would
// end in `if (!x) return std::unexpected(x.error());`. STORE_TRY says that once:
//
//   return db_.write([&](SqlConnection& db) -> std::expected<void, StoreError> {
//     STORE_TRY(require_account(db, account.name));
//     STORE_TRY(run(db, "DELETE FROM links WHERE key = ?1", key));
//     return {};
//   });
//
// For a step whose value is used, name the value and test it in the open.
#pragma once

#include <expected>
#include <utility>

// STORE_TRY evaluates `expr`, a std::expected<T, StoreError>, and when it holds an error returns
// that error from the enclosing function (or lambda), whose result must be a
// std::expected<U, StoreError>. A value it holds is dropped.
#define STORE_TRY(expr)                                             \
  do {                                                              \
    if (auto store_try_result_ = (expr); !store_try_result_)        \
      return std::unexpected(std::move(store_try_result_).error()); \
  } while (false)
