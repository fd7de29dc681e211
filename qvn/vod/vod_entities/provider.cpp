/*
 * Fills Provider rows from upstream objects and registers their table, handing both the filling
 * and the column layout to the link_bond helpers.
 */
#include "qvn/vod/vod_entities/provider.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void Provider::add(const Json& vodUcat) {
  link_bond::fill_id_and_text(vodUcat, "name", id, name);
}

const platform::db::Mapping<Provider>& Provider::mapping() {
  // Built on the first call and kept, so every caller gets the same object and the returned
  // reference stays valid.
  static const platform::db::Mapping<Provider> m =
      link_bond::entity_mapping<&Provider::id, &Provider::name>("provider", "name");
  return m;
}

namespace provider {
void load() {
  static std::once_flag once;
  // store_link and functions are loaded before the table is declared, since the declaration goes
  // to store_link::DB.
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    store_link::DB.declare(Provider::table());
  });
}
}  // namespace provider

}  // namespace qvn::vod::vod_entities
