/*
 * Fills Subtitle rows from one subtitle entry and registers their table. The columns come from
 * platform::media_tables::subtitle_mapping, built once on first use, and load declares the table
 * after store_link and functions.
 */
#include "qvn/vod/vod_entities/subtitle.hpp"

#include <mutex>

#include "platform/media_tables.hpp"
#include "qvn/vod/store_link.hpp"

namespace qvn::vod::vod_entities {

void Subtitle::add(const Json& vodUcat, std::optional<long long> vodId) {
  id = applyFunctionIfNotNull(as_int, lookup(vodUcat, "id"));
  name = text_column(lookup(vodUcat, "name"));
  language = text_column(lookup(vodUcat, "language"));
  type = text_column(lookup(vodUcat, "type"));
  // vodId is stored without a lookup, so the caller must pass the id of the vod that owns the
  // entry.
  id_vod = vodId;
}

const platform::db::Mapping<Subtitle>& Subtitle::mapping() {
  // Built on the first call only; later calls return the same mapping.
  static const auto m = platform::media_tables::subtitle_mapping<Subtitle>();
  return m;
}

namespace subtitle {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    store_link::DB.declare(Subtitle::table());
  });
}
}  // namespace subtitle

}  // namespace qvn::vod::vod_entities
