// The declaration of one table: its name, bind, columns, primary key, DDL
// and indexes, and the SQL built once from them (the merge upsert and the
// select list). Table structs of the engine expose one of these through a
// static `table()` and hand their column values in the declared order.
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

struct TableSpec {
  std::string name;
  std::string bind = kMediaBind;
  std::vector<std::string> columns = {};      // in declared order
  std::vector<std::string> primary_key = {};  // subset of columns
  std::string ddl = {};                       // CREATE TABLE IF NOT EXISTS ...
  std::vector<std::string> indexes = {};      // CREATE INDEX IF NOT EXISTS ...
  std::vector<std::string> depends_on = {};   // tables its foreign keys name
  // A second declaration of the same name replaces this one instead of
  // being refused.
  bool extend_existing = false;
};

class Table {
 public:
  // Throws std::invalid_argument when the primary key names a column the
  // table lacks or there are no columns.
  explicit Table(TableSpec spec);

  const std::string& name() const { return spec_.name; }
  const std::string& bind() const { return spec_.bind; }
  const std::vector<std::string>& columns() const { return spec_.columns; }
  const std::vector<std::string>& primary_key() const { return spec_.primary_key; }
  const std::string& ddl() const { return spec_.ddl; }
  const std::vector<std::string>& indexes() const { return spec_.indexes; }
  const std::vector<std::string>& depends_on() const { return spec_.depends_on; }
  bool extend_existing() const { return spec_.extend_existing; }

  // INSERT INTO t (cols) VALUES (?...) ON CONFLICT(pk) DO UPDATE SET every
  // other column (DO NOTHING when every column is a key). Never a replace:
  // a replace deletes the stored row first and its cascades take the
  // child rows with it.
  const std::string& merge_sql() const { return merge_sql_; }

  // "t"."c1", "t"."c2", ... (or with `alias` in place of the table name).
  std::string select_list(std::string_view alias = {}) const;

 private:
  TableSpec spec_;
  std::string merge_sql_;
};

// "name" with inner quotes doubled: an SQL identifier.
std::string quote_identifier(std::string_view name);

}  // namespace qvn::platform::db
