#include "qvn/vod/content_api/schema.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"

namespace qvn::vod::content_api::schema {

using platform::db::Table;
using platform::db::TableSpec;

const Table& file_location() {
  static const Table t(TableSpec{
      .name = "file_location",
      .columns = {"id", "vod_id", "location"},
      .primary_key = {"id"},
      .ddl = "CREATE TABLE IF NOT EXISTS \"file_location\" (\"id\" INTEGER NOT NULL, "
             "\"vod_id\" INTEGER NOT NULL, \"location\" VARCHAR(255) NOT NULL, "
             "PRIMARY KEY (\"id\"), "
             "FOREIGN KEY (\"vod_id\") REFERENCES \"vod\" (\"id\") ON DELETE CASCADE)",
      .indexes = {"CREATE INDEX IF NOT EXISTS \"ix_file_location_vod_id\" ON \"file_location\" "
                  "(\"vod_id\")"},
      .depends_on = {"vod"},
  });
  return t;
}

const Table& settings() {
  static const Table t(TableSpec{
      .name = "settings",
      .columns = {"key", "value"},
      .primary_key = {"key"},
      .ddl = "CREATE TABLE IF NOT EXISTS \"settings\" (\"key\" VARCHAR NOT NULL, "
             "\"value\" VARCHAR, PRIMARY KEY (\"key\"))",
      .extend_existing = true,
  });
  return t;
}

const Table& schedules() {
  static const Table t(TableSpec{
      .name = "schedules",
      .columns = {"id", "vod_id", "title_metadata", "start_datetime", "end_datetime", "status",
                  "alert_message", "download_type"},
      .primary_key = {"id"},
      .ddl = "CREATE TABLE IF NOT EXISTS \"schedules\" (\"id\" INTEGER NOT NULL, "
             "\"vod_id\" VARCHAR NOT NULL, \"title_metadata\" VARCHAR NOT NULL, "
             "\"start_datetime\" DATETIME, \"end_datetime\" DATETIME, "
             "\"status\" VARCHAR NOT NULL, \"alert_message\" VARCHAR, "
             "\"download_type\" VARCHAR, PRIMARY KEY (\"id\"))",
      .indexes = {"CREATE INDEX IF NOT EXISTS \"ix_schedules_vod_id\" ON \"schedules\" "
                  "(\"vod_id\")"},
  });
  return t;
}

const Table& schedules_configurations() {
  static const Table t(TableSpec{
      .name = "schedules_configurations",
      .columns = {"id", "weekday", "start_time", "finish_time"},
      .primary_key = {"id"},
      .ddl = "CREATE TABLE IF NOT EXISTS \"schedules_configurations\" (\"id\" INTEGER NOT NULL, "
             "\"weekday\" VARCHAR NOT NULL, \"start_time\" TIME, \"finish_time\" TIME, "
             "PRIMARY KEY (\"id\"))",
  });
  return t;
}

void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    store_link::DB.declare(file_location());
    store_link::DB.declare(settings());
    store_link::DB.declare(schedules());
    store_link::DB.declare(schedules_configurations());
  });
}

}  // namespace qvn::vod::content_api::schema
