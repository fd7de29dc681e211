// A row struct mapped onto a table: each column is declared once, with the
// member that holds it, and the table declaration, the column values in
// table order and the reading of a result row all come from that one list.
//
//   const db::Mapping<Subtitle>& Subtitle::mapping() {
//     static const db::Mapping<Subtitle> m("subtitle", {
//         db::column<&Subtitle::id>("id", "INTEGER").key(),
//         db::column<&Subtitle::id_vod>("id_vod", "INTEGER").references("vod").indexed(),
//     });
//     return m;
//   }
//
// A member is a std::optional<T> (null reads as nullopt) or a plain T (null
// reads as T{}), T one of long long, int, bool, double, std::string or
// TimePoint. Reading finds each column by name, so a row from a query that
// lists the columns in another order still lands in the right members.
// Several programs may map the same table onto their own structs (a subset
// of its columns, say); a mapping belongs to no database handle.
//
// Thread-safety: immutable after construction.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/db/table.hpp"
#include "platform/db/value.hpp"

namespace qvn::platform::db {

namespace detail {

template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using Class = C;
  using Type = T;
};

template <class T>
struct optional_inner {
  using type = T;
  static constexpr bool optional = false;
};
template <class T>
struct optional_inner<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

}  // namespace detail

// One column of a mapping: its declaration and how the member is read and
// written. Made by column<&R::member>(name, type); the modifiers chain.
template <class R>
struct Column {
  ColumnSpec spec;
  Value (*get)(const R&);
  void (*set)(R&, const Value&);

  Column key() && {
    spec.key = true;
    return std::move(*this);
  }
  Column not_null() && {
    spec.not_null = true;
    return std::move(*this);
  }
  Column indexed() && {
    spec.indexed = true;
    return std::move(*this);
  }
  Column references(std::string table) && {
    spec.references = std::move(table);
    return std::move(*this);
  }
};

template <auto Member>
Column<typename detail::member_of<decltype(Member)>::Class> column(std::string name,
                                                                    std::string type) {
  using R = typename detail::member_of<decltype(Member)>::Class;
  using M = typename detail::member_of<decltype(Member)>::Type;
  using Inner = typename detail::optional_inner<M>::type;
  return Column<R>{
      ColumnSpec{.name = std::move(name), .type = std::move(type)},
      [](const R& row) { return Value(row.*Member); },
      [](R& row, const Value& value) {
        if constexpr (detail::optional_inner<M>::optional) {
          row.*Member = value.as<Inner>();
        } else {
          row.*Member = value.as<Inner>().value_or(Inner{});
        }
      },
  };
}

struct MappingOptions {
  std::string bind = kMediaBind;
  bool extend_existing = false;  // see TableSpec
};

template <class R>
class Mapping {
 public:
  // Throws what Table's constructor throws.
  Mapping(std::string name, std::vector<Column<R>> columns, MappingOptions options = {})
      : columns_(std::move(columns)), table_(spec(std::move(name), columns_, options)) {}

  const Table& table() const { return table_; }

  // The row's values in table order, ready for Session::merge.
  std::vector<Value> values(const R& row) const {
    std::vector<Value> out;
    out.reserve(columns_.size());
    for (const auto& c : columns_) out.push_back(c.get(row));
    return out;
  }

  // A row struct from a result row, every mapped column found by name.
  // Throws std::out_of_range when the result lacks a column, Error when a
  // stored value cannot be read as its member's type.
  R from_row(const Row& row) const {
    R out{};
    const auto& names = row.columns();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      // Results of select_list() come in table order: try that place first.
      if (i < names.size() && names[i] == columns_[i].spec.name) {
        columns_[i].set(out, row[i]);
      } else {
        columns_[i].set(out, row[columns_[i].spec.name]);
      }
    }
    return out;
  }

  // "SELECT <select list> FROM "t" <tail>": tail is the WHERE/ORDER BY part.
  std::string select(std::string_view tail = {}) const {
    std::string sql = "SELECT " + table_.select_list() + " FROM " + quote_identifier(table_.name());
    if (!tail.empty()) {
      sql += ' ';
      sql += tail;
    }
    return sql;
  }

 private:
  static TableSpec spec(std::string name, const std::vector<Column<R>>& columns,
                        const MappingOptions& options) {
    TableSpec out{.name = std::move(name),
                  .columns = {},
                  .bind = options.bind,
                  .extend_existing = options.extend_existing};
    for (const auto& c : columns) out.columns.push_back(c.spec);
    return out;
  }

  std::vector<Column<R>> columns_;
  Table table_;
};

}  // namespace qvn::platform::db
