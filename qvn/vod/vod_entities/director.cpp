/*
 * Director rows reuse the shared link_bond bodies: add fills id and name, bond merges a
 * TitleHelmer link for one metadata row, and load declares the director table after store_link,
 * functions and title_helmer are loaded.
 */
#include "qvn/vod/vod_entities/director.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"
#include "qvn/vod/vod_entities/title_helmer.hpp"

namespace qvn::vod::vod_entities {

void Director::add(const Json& vodUcat) {
  link_bond::fill_id_and_text(vodUcat, "name", id, name);
}

void Director::bond(std::optional<long long> metadataId, platform::db::Database& Database) const {
  link_bond::bond_to_metadata<TitleHelmer>("director", metadataId, id, Database);
}

const platform::db::Mapping<Director>& Director::mapping() {
  static const platform::db::Mapping<Director> m =
      link_bond::entity_mapping<&Director::id, &Director::name>("director", "name");
  return m;
}

namespace director {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    title_helmer::load();
    // The loads above run first so their modules are set up before this table is declared; a later
    // call returns without repeating any of it.
    store_link::DB.declare(Director::table());
  });
}
}  // namespace director

}  // namespace qvn::vod::vod_entities
