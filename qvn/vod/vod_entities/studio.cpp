#include "qvn/vod/vod_entities/studio.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void Studio::add(const Json& vodUcat) {
  link_bond::fill_id_and_text(vodUcat, "name", id, name);
}

const platform::db::Table& Studio::table() {
  static const platform::db::Table t(link_bond::entity_table("studio", "name"));
  return t;
}

std::vector<platform::db::Value> Studio::values() const { return {id, name}; }

Studio Studio::from_row(const platform::db::Row& row) {
  Studio out;
  out.id = row.get<long long>("id");
  out.name = row.get<std::string>("name");
  return out;
}

namespace studio {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    store_link::DB.declare(Studio::table());
  });
}
}  // namespace studio

}  // namespace qvn::vod::vod_entities
