#include "qvn/vod/vod_entities/director.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"
#include "qvn/vod/vod_entities/title_helmer.hpp"

namespace qvn::vod::vod_entities {

void Director::add(const Json& vodUcat) {
  link_bond::fill_id_and_text(vodUcat, "name", id, name);
}

void Director::bond(std::optional<long long> metadataId, platform::db::Database& Database) const {
  link_bond::bond_to_metadata<TitleHelmer>("director", metadataId, id, Database);
}

const platform::db::Table& Director::table() {
  static const platform::db::Table t(link_bond::entity_table("director", "name"));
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
