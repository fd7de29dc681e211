/*
 * Fills Studio rows from upstream objects and registers their table, with link_bond supplying both
 * the filling of id and name and the mapping.
 */
#include "qvn/vod/vod_entities/studio.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void Studio::add(const Json& vodUcat) {
  link_bond::fill_id_and_text(vodUcat, "name", id, name);
}

const platform::db::Mapping<Studio>& Studio::mapping() {
  // The mapping is a function-local static, built once on the first call and shared afterwards.
  static const platform::db::Mapping<Studio> m =
      link_bond::entity_mapping<&Studio::id, &Studio::name>("studio", "name");
  return m;
}

namespace studio {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The table is declared on store_link::DB only after store_link and functions are loaded.
    store_link::load();
    functions::load();
    store_link::DB.declare(Studio::table());
  });
}
}  // namespace studio

}  // namespace qvn::vod::vod_entities
