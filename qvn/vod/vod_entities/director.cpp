#include "qvn/vod/vod_entities/director.hpp"

#include <mutex>
#include <stdexcept>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/title_helmer.hpp"

namespace qvn::vod::vod_entities {

void Director::add(const Json& vodUcat) {
  id = applyFunctionIfNotNull(as_int, lookup(vodUcat, "id"));
  name = text_column(lookup(vodUcat, "name"));
}

void Director::bond(std::optional<long long> metadataId, platform::db::Database& Database) const {
  if (!metadataId || !id) {
    throw std::invalid_argument(std::string("cannot link director ") + (id ? std::to_string(*id) : "None") +
                                " to metadata " + (metadataId ? std::to_string(*metadataId) : "None") +
                                ": a key is null");
  }
  TitleHelmer link;
  link.bond(metadataId, id);
  Database.session().merge(link);
}

const platform::db::Table& Director::table() {
  static const platform::db::Table t(platform::db::TableSpec{
      .name = "director",
      .columns = {"id", "name"},
      .primary_key = {"id"},
      .ddl = "CREATE TABLE IF NOT EXISTS \"director\" (\"id\" INTEGER, \"name\" VARCHAR, "
             "PRIMARY KEY (\"id\"))",
  });
  return t;
}

std::vector<platform::db::Value> Director::values() const { return {id, name}; }

Director Director::from_row(const platform::db::Row& row) {
  Director out;
  out.id = row.get<long long>("id");
  out.name = row.get<std::string>("name");
  return out;
}

namespace director {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    title_helmer::load();
    store_link::DB.declare(Director::table());
  });
}
}  // namespace director

}  // namespace qvn::vod::vod_entities
