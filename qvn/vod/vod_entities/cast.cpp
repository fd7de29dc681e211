#include "qvn/vod/vod_entities/cast.hpp"

#include <mutex>
#include <stdexcept>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/title_troupe.hpp"

namespace qvn::vod::vod_entities {

void Cast::add(const Json& vodUcat) {
  id = applyFunctionIfNotNull(as_int, lookup(vodUcat, "id"));
  name = text_column(lookup(vodUcat, "name"));
}

void Cast::bond(std::optional<long long> metadataId, platform::db::Database& Database) const {
  if (!metadataId || !id) {
    throw std::invalid_argument(std::string("cannot link cast ") + (id ? std::to_string(*id) : "None") +
                                " to metadata " + (metadataId ? std::to_string(*metadataId) : "None") +
                                ": a key is null");
  }
  TitleTroupe link;
  link.bond(metadataId, id);
  Database.session().merge(link);
}

const platform::db::Table& Cast::table() {
  static const platform::db::Table t(platform::db::TableSpec{
      .name = "cast",
      .columns = {"id", "name"},
      .primary_key = {"id"},
      .ddl = "CREATE TABLE IF NOT EXISTS \"cast\" (\"id\" INTEGER, \"name\" VARCHAR, "
             "PRIMARY KEY (\"id\"))",
  });
  return t;
}

std::vector<platform::db::Value> Cast::values() const { return {id, name}; }

Cast Cast::from_row(const platform::db::Row& row) {
  Cast out;
  out.id = row.get<long long>("id");
  out.name = row.get<std::string>("name");
  return out;
}

namespace cast {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    title_troupe::load();
    store_link::DB.declare(Cast::table());
  });
}
}  // namespace cast

}  // namespace qvn::vod::vod_entities
