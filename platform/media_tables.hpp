// The tables of the media database, each declared once for every program
// that opens it: the engine maps its row structs onto them, and so does the
// storage switch-over tool, which links this layer only. Each carries its
// columns in table order with their types, keys, references and indexes.
//
// mapping() binds a row struct's members to the columns of one of these
// tables by name; the declaration (and so the DDL and the indexes) stays
// the table's.
//
// Thread-safety: the declarations are immutable, built on first use.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/mapping.hpp"
#include "platform/db/table.hpp"

namespace qvn::platform::media_tables {

const db::TableSpec& vod();
const db::TableSpec& subtitle();
const db::TableSpec& multimedia();
const db::TableSpec& metadata();
const db::TableSpec& file_location();
const db::TableSpec& settings();
const db::TableSpec& schedules();

// A member bound to the column `name` of a shared table.
template <auto Member>
auto member(std::string name) {
  return db::column<Member>(std::move(name), "");
}

// The mapping of a row struct onto `table`: each column bound to exactly
// one member, in table order, declared as the table declares it. Throws
// std::invalid_argument naming the table and the column when a column has
// no member or a member names no column.
template <class R>
db::Mapping<R> mapping(const db::TableSpec& table, std::vector<db::Column<R>> members) {
  std::vector<db::Column<R>> columns;
  columns.reserve(table.columns.size());
  for (const auto& spec : table.columns) {
    auto bound = std::find_if(members.begin(), members.end(),
                              [&](const db::Column<R>& m) { return m.spec.name == spec.name; });
    if (bound == members.end()) {
      throw std::invalid_argument("table " + table.name + ": no member for column " + spec.name);
    }
    columns.push_back(*bound);
    columns.back().spec = spec;
  }
  if (members.size() != columns.size()) {
    for (const auto& m : members) {
      const bool known =
          std::any_of(table.columns.begin(), table.columns.end(),
                      [&](const db::ColumnSpec& c) { return c.name == m.spec.name; });
      if (!known) {
        throw std::invalid_argument("table " + table.name + " has no column " + m.spec.name);
      }
    }
    throw std::invalid_argument("table " + table.name + ": a column is bound twice");
  }
  return db::Mapping<R>(table.name, std::move(columns),
                        {.bind = table.bind, .extend_existing = table.extend_existing});
}

}  // namespace qvn::platform::media_tables
