/*
 * Multimedia rows are filled by the shared id-and-text helper with "originalTitle" as the text
 * key; their column layout comes from media_tables rather than entity_mapping.
 */
#include "qvn/vod/vod_entities/multimedia.hpp"

#include <mutex>

#include "platform/media_tables.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void Multimedia::add(const Json& vodUcat) {
  link_bond::fill_id_and_text(vodUcat, "originalTitle", id, original_title);
}

const platform::db::Mapping<Multimedia>& Multimedia::mapping() {
  static const auto m = platform::media_tables::multimedia_mapping<Multimedia>();
  return m;
}

namespace multimedia {
void load() {
  static std::once_flag once;
  // No link-table module is loaded here, as multimedia has no bond; only store_link and functions
  // come before the declare.
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    store_link::DB.declare(Multimedia::table());
  });
}
}  // namespace multimedia

}  // namespace qvn::vod::vod_entities
