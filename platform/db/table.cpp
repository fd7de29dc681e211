/*
 * Builds every SQL string a Table answers, once, in its constructor, from the column list alone:
 * the CREATE TABLE text with its primary and foreign keys, one CREATE INDEX per indexed column,
 * and two upserts sharing one INSERT prefix. Names are spliced in through quote_identifier, while
 * values stay as ? marks. The spec is checked first (columns present, names unique, a key column),
 * so no string is built from a spec that throws.
 */
#include "platform/db/table.hpp"

#include <algorithm>
#include <stdexcept>

namespace qvn::platform::db {

// Doubling each inner quote keeps a name one identifier: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quote_identifier(n);
  }
  return out;
}

}  // namespace

Table::Table(TableSpec spec)
    : name_(std::move(spec.name)),
      bind_(std::move(spec.bind)),
      extend_existing_(spec.extend_existing),
      specs_(std::move(spec.columns)) {
  if (specs_.empty()) throw std::invalid_argument("table " + name_ + " has no columns");
  for (const auto& c : specs_) {
    // Duplicates are found by exact, case-sensitive name, in linear time per column.
    if (std::find(columns_.begin(), columns_.end(), c.name) != columns_.end())
      throw std::invalid_argument("table " + name_ + " declares column " + c.name + " twice");
    columns_.push_back(c.name);
    if (c.key) primary_key_.push_back(c.name);
    // Each referenced table is kept once, in the order of its first column.
    if (!c.references.empty() &&
        std::find(depends_on_.begin(), depends_on_.end(), c.references) == depends_on_.end())
      depends_on_.push_back(c.references);
  }
  if (primary_key_.empty()) throw std::invalid_argument("table " + name_ + " has no primary key");

  const std::string table = quote_identifier(name_);
  ddl_ = "CREATE TABLE IF NOT EXISTS " + table + " (";
  std::string updates;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const auto& c = specs_[i];
    const std::string column = quote_identifier(c.name);
    if (i > 0) ddl_ += ", ";
    ddl_ += column + " " + c.type;
    if (c.not_null) ddl_ += " NOT NULL";
    if (c.indexed) {
      indexes_.push_back("CREATE INDEX IF NOT EXISTS " + quote_identifier("ix_" + name_ + "_" + c.name) +
                         " ON " + table + " (" + column + ")");
    }
    // Key columns stay out of the SET list: the conflict matched on them, so they already equal
    // the stored row's.
    if (!c.key) {
      if (!updates.empty()) updates += ", ";
      updates += column + " = excluded." + column;
    }
  }
  ddl_ += ", PRIMARY KEY (" + joined(primary_key_) + ")";
  for (const auto& c : specs_) {
    if (c.references.empty()) continue;
    ddl_ += ", FOREIGN KEY (" + quote_identifier(c.name) + ") REFERENCES " +
            quote_identifier(c.references) + " (\"id\") ON DELETE CASCADE";
  }
  ddl_ += ")";

  std::string marks;
  // Three columns give "?, ?, ?", bound in columns_ order.
  for (std::size_t i = 0; i < specs_.size(); ++i) marks += i == 0 ? "?" : ", ?";
  const std::string insert = "INSERT INTO " + table + " (" + joined(columns_) + ") VALUES (" +
                             marks + ") ON CONFLICT (" + joined(primary_key_) + ") DO ";
  // With every column a key, the SET list would be empty, so the merge becomes DO NOTHING, the
  // same text as insert_missing_sql_.
  merge_sql_ = insert + (updates.empty() ? std::string("NOTHING") : "UPDATE SET " + updates);
  insert_missing_sql_ = insert + "NOTHING";
}

std::string Table::select_list(std::string_view alias) const {
  // Table t with columns a and b and no alias gives "t"."a", "t"."b".
  std::string prefix = quote_identifier(alias.empty() ? std::string_view(name_) : alias) + ".";
  std::string out;
  for (const auto& c : columns_) {
    if (!out.empty()) out += ", ";
    out += prefix + quote_identifier(c);
  }
  return out;
}

}  // namespace qvn::platform::db
