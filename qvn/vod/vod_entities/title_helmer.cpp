#include "qvn/vod/vod_entities/title_helmer.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void TitleHelmer::bond(std::optional<long long> metadataId, std::optional<long long> directorId) {
  id_metadata = metadataId;
  id_director = directorId;
}

const platform::db::Table& TitleHelmer::table() {
  static const platform::db::Table t(link_bond::link_table("title_helmer", "id_director", "director"));
  return t;
}

std::vector<platform::db::Value> TitleHelmer::values() const { return {id_metadata, id_director}; }

TitleHelmer TitleHelmer::from_row(const platform::db::Row& row) {
  TitleHelmer out;
  out.id_metadata = row.get<long long>("id_metadata");
  out.id_director = row.get<long long>("id_director");
  return out;
}

namespace title_helmer {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    store_link::DB.declare(TitleHelmer::table());
  });
}
}  // namespace title_helmer

}  // namespace qvn::vod::vod_entities
