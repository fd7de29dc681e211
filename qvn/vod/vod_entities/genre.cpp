/*
 * Genre rows take the same shape as the other {id, name} entities: add fills them, bond merges a
 * TitleKind link for one metadata row, and load declares the genre table once.
 */
#include "qvn/vod/vod_entities/genre.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"
#include "qvn/vod/vod_entities/title_kind.hpp"

namespace qvn::vod::vod_entities {

void Genre::add(const Json& vodUcat) {
  link_bond::fill_id_and_text(vodUcat, "name", id, name);
}

void Genre::bond(std::optional<long long> metadataId, platform::db::Database& Database) const {
  link_bond::bond_to_metadata<TitleKind>("genre", metadataId, id, Database);
}

const platform::db::Mapping<Genre>& Genre::mapping() {
  static const platform::db::Mapping<Genre> m =
      link_bond::entity_mapping<&Genre::id, &Genre::name>("genre", "name");
  return m;
}

namespace genre {
void load() {
  static std::once_flag once;
  // title_kind is loaded before the genre table is declared; call_once makes later calls return
  // without repeating any of it.
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    title_kind::load();
    store_link::DB.declare(Genre::table());
  });
}
}  // namespace genre

}  // namespace qvn::vod::vod_entities
