#include "qvn/vod/vod_entities/genre.hpp"

#include <mutex>
#include <stdexcept>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/title_kind.hpp"

namespace qvn::vod::vod_entities {

void Genre::add(const Json& vodUcat) {
  id = applyFunctionIfNotNull(as_int, lookup(vodUcat, "id"));
  name = text_column(lookup(vodUcat, "name"));
}

void Genre::bond(std::optional<long long> metadataId, platform::db::Database& Database) const {
  if (!metadataId || !id) {
    throw std::invalid_argument(std::string("cannot link genre ") + (id ? std::to_string(*id) : "None") +
                                " to metadata " + (metadataId ? std::to_string(*metadataId) : "None") +
                                ": a key is null");
  }
  TitleKind link;
  link.bond(metadataId, id);
  Database.session().merge(link);
}

const platform::db::Table& Genre::table() {
  static const platform::db::Table t(platform::db::TableSpec{
      .name = "genre",
      .columns = {"id", "name"},
      .primary_key = {"id"},
      .ddl = "CREATE TABLE IF NOT EXISTS \"genre\" (\"id\" INTEGER, \"name\" VARCHAR, "
             "PRIMARY KEY (\"id\"))",
  });
  return t;
}

std::vector<platform::db::Value> Genre::values() const { return {id, name}; }

Genre Genre::from_row(const platform::db::Row& row) {
  Genre out;
  out.id = row.get<long long>("id");
  out.name = row.get<std::string>("name");
  return out;
}

namespace genre {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    title_kind::load();
    store_link::DB.declare(Genre::table());
  });
}
}  // namespace genre

}  // namespace qvn::vod::vod_entities
