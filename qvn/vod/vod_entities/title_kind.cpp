#include "qvn/vod/vod_entities/title_kind.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void TitleKind::bond(std::optional<long long> metadataId, std::optional<long long> genreId) {
  id_metadata = metadataId;
  id_genre = genreId;
}

const platform::db::Table& TitleKind::table() {
  static const platform::db::Table t(link_bond::link_table("title_kind", "id_genre", "genre"));
  return t;
}

std::vector<platform::db::Value> TitleKind::values() const { return {id_metadata, id_genre}; }

TitleKind TitleKind::from_row(const platform::db::Row& row) {
  TitleKind out;
  out.id_metadata = row.get<long long>("id_metadata");
  out.id_genre = row.get<long long>("id_genre");
  return out;
}

namespace title_kind {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    store_link::DB.declare(TitleKind::table());
  });
}
}  // namespace title_kind

}  // namespace qvn::vod::vod_entities
