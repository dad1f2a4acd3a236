// Result<T>: a value or one Error. std::expected is not available to every compiler we build with.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace qrl {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const& { assert(!ok()); return *error_; }
  Error&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace qrl

#define QRLN_CONCAT_INNER(a, b) a##b
#define QRLN_CONCAT(a, b) QRLN_CONCAT_INNER(a, b)

// Returns the error of a failed Status/Result from the enclosing function.
#define QRLN_TRY(expr)                                              \
  do {                                                              \
    auto&& qrln_try_result_ = (expr);                               \
    if (!qrln_try_result_.ok()) return std::move(qrln_try_result_).error(); \
  } while (0)

// `QRLN_TRY_ASSIGN(auto x, f());` binds the value of a successful Result or returns its error.
#define QRLN_TRY_ASSIGN(lhs, expr) QRLN_TRY_ASSIGN_IMPL(QRLN_CONCAT(qrln_res_, __LINE__), lhs, expr)
#define QRLN_TRY_ASSIGN_IMPL(tmp, lhs, expr)              \
  auto tmp = (expr);                                      \
  if (!tmp.ok()) return std::move(tmp).error();           \
  lhs = std::move(tmp).value()
