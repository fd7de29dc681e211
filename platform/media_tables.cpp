/*
 * Declares each media table once, as a function-local static TableSpec built on the first call and
 * returned by reference after that, so every caller shares one declaration. Columns are listed in
 * table order. Each one starts from col(), and the wrapping helpers then mark it: each takes the
 * spec by value, sets one field and returns the copy, so the wrappers nest in any order. A
 * reference names its target table by name only.
 */
#include "platform/media_tables.hpp"

namespace qvn::platform::media_tables {

namespace {

// The designated initialisers set only name and type; every other ColumnSpec field keeps its
// default value.
db::ColumnSpec col(std::string name, std::string type) {
  return db::ColumnSpec{.name = std::move(name), .type = std::move(type)};
}
// Marks the column as key. Because the spec is taken by value and returned, key(col(...)) needs no
// named variable, and not_null, indexed and refers work the same way.
db::ColumnSpec key(db::ColumnSpec c) {
  c.key = true;
  return c;
}
db::ColumnSpec not_null(db::ColumnSpec c) {
  c.not_null = true;
  return c;
}
db::ColumnSpec indexed(db::ColumnSpec c) {
  c.indexed = true;
  return c;
}
// Stores the target table's name only; nothing here checks the column's type against that table's
// key.
db::ColumnSpec refers(db::ColumnSpec c, std::string table) {
  c.references = std::move(table);
  return c;
}

}  // namespace

// C++ initialises a function-local static exactly once, even with concurrent first calls, so every
// call returns the same object.
const db::TableSpec& vod() {
  static const db::TableSpec t{
      .name = "vod",
      .columns = {key(col("id", "INTEGER")), indexed(col("name", "VARCHAR")),
                  col("path", "VARCHAR"), col("created_at", "DATETIME"),
                  col("updated_at", "DATETIME"), col("size", "INTEGER"),
                  col("quarantine", "DATETIME"), col("video_duration", "VARCHAR"),
                  col("available", "BOOLEAN"),
                  // Whole groups are linked, listed and removed by their id.
                  indexed(refers(col("id_multimedia", "INTEGER"), "multimedia"))}};
  return t;
}

const db::TableSpec& subtitle() {
  static const db::TableSpec t{
      .name = "subtitle",
      .columns = {key(col("id", "INTEGER")), col("name", "VARCHAR"), col("language", "VARCHAR"),
                  col("type", "VARCHAR"),
                  // The vod delete cascade looks subtitles up by their vod.
                  indexed(refers(col("id_vod", "INTEGER"), "vod"))}};
  return t;
}

// Holds only the key and original_title; vod rows point here through their id_multimedia column.
const db::TableSpec& multimedia() {
  static const db::TableSpec t{
      .name = "multimedia",
      .columns = {key(col("id", "INTEGER")), col("original_title", "VARCHAR")}};
  return t;
}

// Of its four references, only id_vod is marked indexed; id_nation_source, id_provider and
// id_studio are not.
const db::TableSpec& metadata() {
  static const db::TableSpec t{
      .name = "metadata",
      .columns = {key(col("id", "INTEGER")),
                  col("original_title", "VARCHAR"),
                  col("portuguese_title", "VARCHAR"),
                  col("portuguese_title_episode", "VARCHAR"),
                  col("season", "VARCHAR"),
                  col("episode_number", "VARCHAR"),
                  col("category", "VARCHAR"),
                  col("year", "VARCHAR"),
                  col("box_office", "VARCHAR"),
                  col("ranking", "VARCHAR"),
                  col("original_language", "VARCHAR"),
                  col("age_rating", "VARCHAR"),
                  col("synopsis", "TEXT"),
                  col("synopsis_summary", "TEXT"),
                  col("audio", "VARCHAR"),
                  col("subtitled", "VARCHAR"),
                  col("version", "VARCHAR"),
                  refers(col("id_nation_source", "INTEGER"), "nation_source"),
                  refers(col("id_provider", "INTEGER"), "provider"),
                  refers(col("id_studio", "INTEGER"), "studio"),
                  indexed(refers(col("id_vod", "INTEGER"), "vod"))}};
  return t;
}

// All three columns are not null. In vod_id the wrappers apply innermost first, so refers and
// indexed receive a spec already marked not null.
const db::TableSpec& file_location() {
  static const db::TableSpec t{
      .name = "file_location",
      .columns = {not_null(key(col("id", "INTEGER"))),
                  indexed(refers(not_null(col("vod_id", "INTEGER")), "vod")),
                  not_null(col("location", "VARCHAR(255)"))}};
  return t;
}

const db::TableSpec& settings() {
  // Other tools create this table too; a table that already exists is taken
  // as it is.
  static const db::TableSpec t{
      .name = "settings",
      .columns = {not_null(key(col("key", "VARCHAR"))), col("value", "VARCHAR")},
      .extend_existing = true};
  return t;
}

// Here vod_id is a VARCHAR and carries no reference to vod, unlike the vod_id and id_vod columns
// of the other tables.
const db::TableSpec& schedules() {
  static const db::TableSpec t{
      .name = "schedules",
      .columns = {not_null(key(col("id", "INTEGER"))), not_null(indexed(col("vod_id", "VARCHAR"))),
                  not_null(col("title_metadata", "VARCHAR")), col("start_datetime", "DATETIME"),
                  col("end_datetime", "DATETIME"), not_null(col("status", "VARCHAR")),
                  col("alert_message", "VARCHAR"), col("download_type", "VARCHAR")}};
  return t;
}

}  // namespace qvn::platform::media_tables
