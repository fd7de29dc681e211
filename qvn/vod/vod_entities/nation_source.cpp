#include "qvn/vod/vod_entities/nation_source.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void NationSource::add(const Json& vodUcat) {
  link_bond::fill_id_and_text(vodUcat, "initials", id, initials);
}

const platform::db::Table& NationSource::table() {
  static const platform::db::Table t(link_bond::entity_table("nation_source", "initials"));
  return t;
}

std::vector<platform::db::Value> NationSource::values() const { return {id, initials}; }

NationSource NationSource::from_row(const platform::db::Row& row) {
  NationSource out;
  out.id = row.get<long long>("id");
  out.initials = row.get<std::string>("initials");
  return out;
}

namespace nation_source {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    store_link::DB.declare(NationSource::table());
  });
}
}  // namespace nation_source

}  // namespace qvn::vod::vod_entities
