/*
 * Converts stored SQLite values back to C++ types and sorts SQLite errors. Value::as<T>()
 * dispatches to the value_as_* functions here. Each returns nullopt for null, returns its own
 * alternative directly, parses text with std::from_chars, and throws Error with code 0 when the
 * stored value cannot be read. to_string supplies the text used in those messages and by
 * value_as_text.
 */
#include "platform/db/value.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cmath>

namespace qvn::platform::db {

bool Error::refused() const {
  // The low byte of an extended result code is its primary code, so every extended I/O error lands
  // on SQLITE_IOERR.
  switch (code_ & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return true;
    default:
      return broken_file();
  }
}

Error Error::not_a_database(const std::string& message) { return Error(message, SQLITE_NOTADB); }

bool Error::broken_file() const {
  const int primary = code_ & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_IOERR;
}

std::string to_string(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "NULL";
        } else if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<X, double>) {
          // A double goes through pytext's JSON text rather than std::to_string, which would print
          // six decimals (1.5 as "1.500000").
          return pytext::str(pytext::Json(x));
        } else {
          return std::to_string(x);
        }
      },
      v.variant());
}

const Value& Row::operator[](std::string_view column) const {
  const auto& cols = *columns_;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // This is a linear search, so with a repeated column name the first one wins.
    if (cols[i] == column) return values_[i];
  }
  throw std::out_of_range("no column " + std::string(column) + " in row");
}

std::optional<long long> value_as_int(const Value& v) {
  const auto& var = v.variant();
  if (v.is_null()) return std::nullopt;
  if (auto* i = std::get_if<long long>(&var)) return *i;
  if (auto* d = std::get_if<double>(&var)) {
    if (!std::isfinite(*d)) throw Error("stored value " + to_string(v) + " is not an integer");
    // Truncates toward zero: 2.9 reads as 2, and -2.9 as -2.
    return static_cast<long long>(*d);
  }
  const auto& s = std::get<std::string>(var);
  long long out = 0;
  // The whole text must be digits with an optional minus sign: "12" gives 12, while "12a", " 12",
  // "+12" and "" all throw.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty())
    throw Error("stored value '" + s + "' is not an integer");
  return out;
}

std::optional<double> value_as_double(const Value& v) {
  const auto& var = v.variant();
  if (v.is_null()) return std::nullopt;
  if (auto* i = std::get_if<long long>(&var)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&var)) return *d;
  const auto& s = std::get<std::string>(var);
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty())
    throw Error("stored value '" + s + "' is not a number");
  return out;
}

std::optional<std::string> value_as_text(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return to_string(v);
}

std::optional<TimePoint> value_as_datetime(const Value& v) {
  if (v.is_null()) return std::nullopt;
  const auto* s = std::get_if<std::string>(&v.variant());
  if (!s) throw Error("stored value " + to_string(v) + " is not a date-time");
  try {
    return pytext::parse_db_datetime(*s);
  } catch (const std::exception& e) {
    // A parse failure is rethrown as Error, with code 0, naming the stored text.
    throw Error("stored value '" + *s + "' is not a date-time: " + e.what());
  }
}

}  // namespace qvn::platform::db
