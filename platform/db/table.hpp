// The declaration of one table: its name, bind and columns, each column
// stated once (name, SQL type, key, nullability, index, the table it refers
// to). Everything else is derived from that list: the DDL, the indexes, the
// tables it depends on, the merge upsert and the select list. A typed
// mapping of a row struct onto a table is in mapping.hpp.
//
// Column and table names come from code, never from input, so they may be
// spliced into SQL text; values are always bound.
//
// Thread-safety: immutable after construction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn::platform::db {

inline constexpr const char* kMediaBind = "media";

struct ColumnSpec {
  std::string name;
  std::string type;  // as the DDL spells it: INTEGER, VARCHAR, VARCHAR(255), ...
  bool key = false;  // part of the primary key (in column order)
  bool not_null = false;
  bool indexed = false;  // CREATE INDEX "ix_<table>_<column>"
  // The table whose "id" this column holds (ON DELETE CASCADE); "" for none.
  std::string references = {};
};

struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;  // in table order
  std::string bind = kMediaBind;
  // A second declaration of the same name replaces this one instead of
  // being refused.
  bool extend_existing = false;
};

class Table {
 public:
  // Throws std::invalid_argument when there are no columns, no key column,
  // or a column name repeats.
  explicit Table(TableSpec spec);

  const std::string& name() const { return name_; }
  const std::string& bind() const { return bind_; }
  const std::vector<ColumnSpec>& specs() const { return specs_; }
  // Column names in table order.
  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<std::string>& primary_key() const { return primary_key_; }
  // CREATE TABLE IF NOT EXISTS "t" ("c" TYPE [NOT NULL], ..., PRIMARY KEY
  // (...), FOREIGN KEY ("c") REFERENCES "r" ("id") ON DELETE CASCADE, ...)
  const std::string& ddl() const { return ddl_; }
  // CREATE INDEX IF NOT EXISTS "ix_t_c" ON "t" ("c"), in column order.
  const std::vector<std::string>& indexes() const { return indexes_; }
  // The tables its foreign keys name, each once, in column order.
  const std::vector<std::string>& depends_on() const { return depends_on_; }
  bool extend_existing() const { return extend_existing_; }

  // INSERT INTO t (cols) VALUES (?...) ON CONFLICT(pk) DO UPDATE SET every
  // other column (DO NOTHING when every column is a key). Never a replace:
  // a replace deletes the stored row first and its cascades take the
  // child rows with it.
  const std::string& merge_sql() const { return merge_sql_; }
  // The same insert that leaves a stored row with that key untouched.
  const std::string& insert_missing_sql() const { return insert_missing_sql_; }

  // "t"."c1", "t"."c2", ... (or with `alias` in place of the table name).
  std::string select_list(std::string_view alias = {}) const;

 private:
  std::string name_;
  std::string bind_;
  bool extend_existing_;
  std::vector<ColumnSpec> specs_;
  std::vector<std::string> columns_;
  std::vector<std::string> primary_key_;
  std::vector<std::string> depends_on_;
  std::vector<std::string> indexes_;
  std::string ddl_;
  std::string merge_sql_;
  std::string insert_missing_sql_;
};

// "name" with inner quotes doubled: an SQL identifier.
std::string quote_identifier(std::string_view name);

}  // namespace qvn::platform::db
