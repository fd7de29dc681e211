/*
 * Holds link rows between a metadata key and a genre key and registers their table. bond stores
 * the pair as given, link_bond::link_mapping supplies the layout once, and load declares the
 * table.
 */
#include "qvn/vod/vod_entities/title_kind.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void TitleKind::bond(std::optional<long long> metadataId, std::optional<long long> genreId) {
  id_metadata = metadataId;
  id_genre = genreId;
}

const platform::db::Mapping<TitleKind>& TitleKind::mapping() {
  static const platform::db::Mapping<TitleKind> m =
      link_bond::link_mapping<&TitleKind::id_metadata, &TitleKind::id_genre>("title_kind", "id_genre", "genre");
  return m;
}

namespace title_kind {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only store_link is needed first, because bond converts nothing.
    store_link::load();
    store_link::DB.declare(TitleKind::table());
  });
}
}  // namespace title_kind

}  // namespace qvn::vod::vod_entities
