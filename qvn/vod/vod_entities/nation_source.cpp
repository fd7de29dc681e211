/*
 * Country-of-origin rows: add fills id and "initials", and entity_mapping gives the nation_source
 * table an INTEGER key and a VARCHAR initials column.
 */
#include "qvn/vod/vod_entities/nation_source.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void NationSource::add(const Json& vodUcat) {
  link_bond::fill_id_and_text(vodUcat, "initials", id, initials);
}

const platform::db::Mapping<NationSource>& NationSource::mapping() {
  // Built on the first call and kept for the process; C++ makes the initialisation of a
  // function-local static thread-safe.
  static const platform::db::Mapping<NationSource> m =
      link_bond::entity_mapping<&NationSource::id, &NationSource::initials>("nation_source", "initials");
  return m;
}

namespace nation_source {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    store_link::DB.declare(NationSource::table());
  });
}
}  // namespace nation_source

}  // namespace qvn::vod::vod_entities
