// Multimedia groups: one row per title that is stored in several vod files,
// holding the group's original title. Vods refer to it by `id_multimedia`.
//
// Thread-safety: a row object belongs to the thread that fills it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/db/database.hpp"
#include "platform/db/mapping.hpp"
#include "qvn/vod/vod_entities/functions.hpp"

namespace qvn::vod::vod_entities {

struct Multimedia {
  std::optional<long long> id;  // the upstream id
  std::optional<std::string> original_title;

  // Fills this row from one upstream object: "id" through the integer
  // conversion (null kept), then "originalTitle". Other keys are ignored; no session
  // is touched. Throws the conversion's error for a bad "id" (nothing
  // changed), KeyError for a missing key (columns before it keep their new
  // values), pytext::TypeError for an object that is no mapping.
  void add(const Json& vodUcat);

  // The columns, each declared once; the rest derives from them.
  static const platform::db::Mapping<Multimedia>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static Multimedia from_row(const platform::db::Row& row) { return mapping().from_row(row); }
};

namespace multimedia {
// Idempotent: loads store_link and functions, then declares the table.
void load();
}  // namespace multimedia

}  // namespace qvn::vod::vod_entities
