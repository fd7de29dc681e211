#include "qvn/vod/vod_entities/provider.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void Provider::add(const Json& vodUcat) {
  link_bond::fill_id_and_text(vodUcat, "name", id, name);
}

const platform::db::Table& Provider::table() {
  static const platform::db::Table t(link_bond::entity_table("provider", "name"));
  return t;
}

std::vector<platform::db::Value> Provider::values() const { return {id, name}; }

Provider Provider::from_row(const platform::db::Row& row) {
  Provider out;
  out.id = row.get<long long>("id");
  out.name = row.get<std::string>("name");
  return out;
}

namespace provider {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    store_link::DB.declare(Provider::table());
  });
}
}  // namespace provider

}  // namespace qvn::vod::vod_entities
