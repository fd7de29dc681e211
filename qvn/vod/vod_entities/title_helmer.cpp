/*
 * Holds link rows between a metadata key and a director key and registers their table. bond only
 * stores the two keys, the layout comes from link_bond::link_mapping built once, and load declares
 * the table after store_link.
 */
#include "qvn/vod/vod_entities/title_helmer.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void TitleHelmer::bond(std::optional<long long> metadataId, std::optional<long long> directorId) {
  id_metadata = metadataId;
  id_director = directorId;
}

const platform::db::Mapping<TitleHelmer>& TitleHelmer::mapping() {
  static const platform::db::Mapping<TitleHelmer> m =
      link_bond::link_mapping<&TitleHelmer::id_metadata, &TitleHelmer::id_director>("title_helmer", "id_director", "director");
  return m;
}

namespace title_helmer {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    // functions is not loaded here because nothing in this file calls its conversions.
    store_link::load();
    store_link::DB.declare(TitleHelmer::table());
  });
}
}  // namespace title_helmer

}  // namespace qvn::vod::vod_entities
