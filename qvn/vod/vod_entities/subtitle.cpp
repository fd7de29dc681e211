#include "qvn/vod/vod_entities/subtitle.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"

namespace qvn::vod::vod_entities {

void Subtitle::add(const Json& vodUcat, std::optional<long long> vodId) {
  id = applyFunctionIfNotNull(as_int, lookup(vodUcat, "id"));
  name = text_column(lookup(vodUcat, "name"));
  language = text_column(lookup(vodUcat, "language"));
  type = text_column(lookup(vodUcat, "type"));
  id_vod = vodId;
}

const platform::db::Table& Subtitle::table() {
  static const platform::db::Table t(platform::db::TableSpec{
      .name = "subtitle",
      .columns = {"id", "name", "language", "type", "id_vod"},
      .primary_key = {"id"},
      .ddl = "CREATE TABLE IF NOT EXISTS \"subtitle\" (\"id\" INTEGER, \"name\" VARCHAR, "
             "\"language\" VARCHAR, \"type\" VARCHAR, \"id_vod\" INTEGER, PRIMARY KEY (\"id\"), "
             "FOREIGN KEY (\"id_vod\") REFERENCES \"vod\" (\"id\") ON DELETE CASCADE)",
      // The vod delete cascade looks subtitles up by their vod.
      .indexes = {"CREATE INDEX IF NOT EXISTS \"ix_subtitle_id_vod\" ON \"subtitle\" (\"id_vod\")"},
      .depends_on = {"vod"},
  });
  return t;
}

std::vector<platform::db::Value> Subtitle::values() const {
  return {id, name, language, type, id_vod};
}

Subtitle Subtitle::from_row(const platform::db::Row& row) {
  Subtitle out;
  out.id = row.get<long long>("id");
  out.name = row.get<std::string>("name");
  out.language = row.get<std::string>("language");
  out.type = row.get<std::string>("type");
  out.id_vod = row.get<long long>("id_vod");
  return out;
}

namespace subtitle {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    store_link::DB.declare(Subtitle::table());
  });
}
}  // namespace subtitle

}  // namespace qvn::vod::vod_entities
