#include "qvn/vod/vod_entities/multimedia.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities {

void Multimedia::add(const Json& vodUcat) {
  link_bond::fill_id_and_text(vodUcat, "originalTitle", id, original_title);
}

const platform::db::Table& Multimedia::table() {
  static const platform::db::Table t(link_bond::entity_table("multimedia", "original_title"));
  return t;
}

std::vector<platform::db::Value> Multimedia::values() const { return {id, original_title}; }

Multimedia Multimedia::from_row(const platform::db::Row& row) {
  Multimedia out;
  out.id = row.get<long long>("id");
  out.original_title = row.get<std::string>("original_title");
  return out;
}

namespace multimedia {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    store_link::DB.declare(Multimedia::table());
  });
}
}  // namespace multimedia

}  // namespace qvn::vod::vod_entities
