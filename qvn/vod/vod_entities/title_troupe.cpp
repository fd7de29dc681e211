/*
 * Holds link rows between a metadata key and a cast key and registers their table. bond stores the
 * pair as given, link_bond::link_mapping supplies the layout once, and load declares the table.
 */
#include "qvn/vod/vod_entities/title_troupe.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void TitleTroupe::bond(std::optional<long long> metadataId, std::optional<long long> castId) {
  id_metadata = metadataId;
  id_cast = castId;
}

const platform::db::Mapping<TitleTroupe>& TitleTroupe::mapping() {
  static const platform::db::Mapping<TitleTroupe> m =
      link_bond::link_mapping<&TitleTroupe::id_metadata, &TitleTroupe::id_cast>("title_troupe", "id_cast", "cast");
  return m;
}

namespace title_troupe {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only store_link is loaded first, because nothing here uses the functions conversions.
    store_link::load();
    store_link::DB.declare(TitleTroupe::table());
  });
}
}  // namespace title_troupe

}  // namespace qvn::vod::vod_entities
