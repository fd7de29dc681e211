// Column values and result rows of the database layer.
//
// A Value is what SQLite stores: null, a 64-bit integer, a double or a text.
// C++ values convert on construction with the engine's stored formats:
// booleans as 0/1, date-times as "YYYY-MM-DD HH:MM:SS.ffffff" text, an empty
// std::optional as null. Rows carry their column names, shared by every row
// of one result.
//
// Thread-safety: plain values; a Row may be read from several threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/pytext.hpp"

namespace qvn::platform::db {

using TimePoint = pytext::TimePoint;

// Any failure reported by SQLite (constraint, busy, I/O, bad SQL) or a stored
// value that cannot be read as the asked type. what() is SQLite's message,
// e.g. "FOREIGN KEY constraint failed".
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, int code = 0)
      : std::runtime_error(message), code_(code) {}
  // SQLite's extended result code; 0 for conversion errors.
  int code() const { return code_; }
  // The database as a whole refused the work, whatever the rows were: full
  // disk, I/O error, read-only or unopenable file, lock not granted, out of
  // memory, a file that is not (or no longer) a whole database. Constraint,
  // type and SQL errors are the statement's own.
  bool refused() const;
  // The file under the connection is damaged or unreadable (corrupt, not a
  // database, I/O error): what the connection has cached of it may be wrong,
  // so it is not to be used again.
  bool broken_file() const;
  // A file that holds no database, as SQLite reports one.
  static Error not_a_database(const std::string& message);

 private:
  int code_;
};

class Value {
 public:
  using Variant = std::variant<std::monostate, long long, double, std::string>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool b) : v_(static_cast<long long>(b ? 1 : 0)) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) : v_(static_cast<long long>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(TimePoint t) : v_(pytext::db_datetime(t)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  const Variant& variant() const { return v_; }

  // The value read as T (long long, int, bool, double, std::string or
  // TimePoint); null gives nullopt. Throws Error when the stored value cannot
  // be read as T (a text that is no number for an integer, a malformed
  // date-time).
  template <class T>
  std::optional<T> as() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

// SQLite's display of the value, for messages and tests: NULL, 12, 1.5, text.
std::string to_string(const Value& v);

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<Value>& values() const { return values_; }

  // Throws std::out_of_range for an index or a column name the row lacks.
  const Value& operator[](std::size_t i) const { return values_.at(i); }
  const Value& operator[](std::string_view column) const;

  template <class T>
  std::optional<T> get(std::size_t i) const {
    return (*this)[i].as<T>();
  }
  template <class T>
  std::optional<T> get(std::string_view column) const {
    return (*this)[column].as<T>();
  }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// Conversions behind Value::as<T>().
std::optional<long long> value_as_int(const Value& v);
std::optional<double> value_as_double(const Value& v);
std::optional<std::string> value_as_text(const Value& v);
std::optional<TimePoint> value_as_datetime(const Value& v);

template <class T>
std::optional<T> Value::as() const {
  if constexpr (std::same_as<T, long long>) {
    return value_as_int(*this);
  } else if constexpr (std::same_as<T, int>) {
    auto i = value_as_int(*this);
    return i ? std::optional<int>(static_cast<int>(*i)) : std::nullopt;
  } else if constexpr (std::same_as<T, bool>) {
    auto i = value_as_int(*this);
    return i ? std::optional<bool>(*i != 0) : std::nullopt;
  } else if constexpr (std::same_as<T, double>) {
    return value_as_double(*this);
  } else if constexpr (std::same_as<T, std::string>) {
    return value_as_text(*this);
  } else if constexpr (std::same_as<T, TimePoint>) {
    return value_as_datetime(*this);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

}  // namespace qvn::platform::db
