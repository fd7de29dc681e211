#include "qvn/vod/vod_entities/title_troupe.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void TitleTroupe::bond(std::optional<long long> metadataId, std::optional<long long> castId) {
  id_metadata = metadataId;
  id_cast = castId;
}

const platform::db::Table& TitleTroupe::table() {
  static const platform::db::Table t(link_bond::link_table("title_troupe", "id_cast", "cast"));
  return t;
}

std::vector<platform::db::Value> TitleTroupe::values() const { return {id_metadata, id_cast}; }

TitleTroupe TitleTroupe::from_row(const platform::db::Row& row) {
  TitleTroupe out;
  out.id_metadata = row.get<long long>("id_metadata");
  out.id_cast = row.get<long long>("id_cast");
  return out;
}

namespace title_troupe {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    store_link::DB.declare(TitleTroupe::table());
  });
}
}  // namespace title_troupe

}  // namespace qvn::vod::vod_entities
