#include "qvn/vod/vod_entities/vod.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/metadata.hpp"
#include "qvn/vod/vod_entities/multimedia.hpp"
#include "qvn/vod/vod_entities/subtitle.hpp"

namespace qvn::vod::vod_entities {

const platform::db::Table& Vod::table() {
  static const platform::db::Table t(platform::db::TableSpec{
      .name = "vod",
      .columns = {"id", "name", "path", "created_at", "updated_at", "size", "quarantine",
                  "video_duration", "available", "id_multimedia"},
      .primary_key = {"id"},
      .ddl = "CREATE TABLE IF NOT EXISTS \"vod\" (\"id\" INTEGER, \"name\" VARCHAR, "
             "\"path\" VARCHAR, \"created_at\" DATETIME, \"updated_at\" DATETIME, "
             "\"size\" INTEGER, \"quarantine\" DATETIME, \"video_duration\" VARCHAR, "
             "\"available\" BOOLEAN, \"id_multimedia\" INTEGER, PRIMARY KEY (\"id\"), "
             "FOREIGN KEY (\"id_multimedia\") REFERENCES \"multimedia\" (\"id\") "
             "ON DELETE CASCADE)",
      .indexes = {"CREATE INDEX IF NOT EXISTS \"ix_vod_name\" ON \"vod\" (\"name\")",
                  "CREATE INDEX IF NOT EXISTS \"ix_vod_id_multimedia\" ON \"vod\" "
                  "(\"id_multimedia\")"},
      .depends_on = {"multimedia"},
  });
  return t;
}

std::vector<platform::db::Value> Vod::values() const {
  return {id, name, path, created_at, updated_at, size, quarantine, video_duration, available,
          id_multimedia};
}

Vod Vod::from_row(const platform::db::Row& row) {
  Vod out;
  out.id = row.get<long long>("id");
  out.name = row.get<std::string>("name");
  out.path = row.get<std::string>("path");
  out.created_at = row.get<TimePoint>("created_at");
  out.updated_at = row.get<TimePoint>("updated_at");
  out.size = row.get<long long>("size");
  out.quarantine = row.get<TimePoint>("quarantine");
  out.video_duration = row.get<std::string>("video_duration");
  out.available = row.get<bool>("available");
  out.id_multimedia = row.get<long long>("id_multimedia");
  return out;
}

namespace vod {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    metadata::load();
    multimedia::load();
    subtitle::load();
    store_link::DB.declare(Vod::table());
  });
}
}  // namespace vod

}  // namespace qvn::vod::vod_entities
