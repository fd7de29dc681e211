#include "platform/db/table.hpp"

#include <algorithm>
#include <stdexcept>

namespace qvn::platform::db {

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Table::Table(TableSpec spec) : spec_(std::move(spec)) {
  if (spec_.columns.empty()) throw std::invalid_argument("table " + spec_.name + " has no columns");
  if (spec_.primary_key.empty()) throw std::invalid_argument("table " + spec_.name + " has no primary key");
  for (const auto& key : spec_.primary_key) {
    if (std::find(spec_.columns.begin(), spec_.columns.end(), key) == spec_.columns.end())
      throw std::invalid_argument("table " + spec_.name + " has no key column " + key);
  }

  std::string cols, marks, keys, updates;
  for (const auto& c : spec_.columns) {
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += quote_identifier(c);
    marks += "?";
    bool is_key = std::find(spec_.primary_key.begin(), spec_.primary_key.end(), c) !=
                  spec_.primary_key.end();
    if (!is_key) {
      if (!updates.empty()) updates += ", ";
      updates += quote_identifier(c) + " = excluded." + quote_identifier(c);
    }
  }
  for (const auto& k : spec_.primary_key) {
    if (!keys.empty()) keys += ", ";
    keys += quote_identifier(k);
  }
  merge_sql_ = "INSERT INTO " + quote_identifier(spec_.name) + " (" + cols + ") VALUES (" + marks +
               ") ON CONFLICT (" + keys + ") DO " +
               (updates.empty() ? std::string("NOTHING") : "UPDATE SET " + updates);
}

std::string Table::select_list(std::string_view alias) const {
  std::string prefix = quote_identifier(alias.empty() ? std::string_view(spec_.name) : alias) + ".";
  std::string out;
  for (const auto& c : spec_.columns) {
    if (!out.empty()) out += ", ";
    out += prefix + quote_identifier(c);
  }
  return out;
}

}  // namespace qvn::platform::db
