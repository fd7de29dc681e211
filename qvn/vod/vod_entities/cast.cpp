/*
 * Cast rows are filled from an upstream object through the shared link_bond helpers, linked to
 * metadata rows through TitleTroupe, and their table is declared once, after the modules it
 * depends on.
 */
#include "qvn/vod/vod_entities/cast.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"
#include "qvn/vod/vod_entities/title_troupe.hpp"

namespace qvn::vod::vod_entities {

void Cast::add(const Json& vodUcat) {
  link_bond::fill_id_and_text(vodUcat, "name", id, name);
}

void Cast::bond(std::optional<long long> metadataId, platform::db::Database& Database) const {
  link_bond::bond_to_metadata<TitleTroupe>("cast", metadataId, id, Database);
}

const platform::db::Mapping<Cast>& Cast::mapping() {
  static const platform::db::Mapping<Cast> m =
      link_bond::entity_mapping<&Cast::id, &Cast::name>("cast", "name");
  return m;
}

namespace cast {
void load() {
  static std::once_flag once;
  // call_once runs the dependency loads and the declare a single time, even when several threads
  // call load at once.
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    title_troupe::load();
    store_link::DB.declare(Cast::table());
  });
}
}  // namespace cast

}  // namespace qvn::vod::vod_entities
