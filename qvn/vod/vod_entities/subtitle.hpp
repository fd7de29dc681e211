// Subtitles of stored vods: one row per subtitle entry of an upstream record,
// keyed by the upstream subtitle id alone and tied to its vod by `id_vod`
// (deleted with the vod).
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

struct Subtitle {
  std::optional<long long> id;  // the upstream id
  std::optional<std::string> name;
  std::optional<std::string> language;
  std::optional<std::string> type;
  std::optional<long long> id_vod;

  // Fills this row from one entry of the record's "subtitles" list: "id"
  // through the integer conversion (null kept), "name", "language", "type",
  // then `id_vod` = vodId unchanged. Other keys are ignored; no session is
  // touched. Throws the conversion's error for a bad "id" (nothing
  // changed), KeyError for a missing key (columns before it keep their new
  // values), pytext::TypeError for an entry that is no mapping.
  void add(const Json& vodUcat, std::optional<long long> vodId);

  // The columns, each declared once; the rest derives from them.
  static const platform::db::Mapping<Subtitle>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static Subtitle from_row(const platform::db::Row& row) { return mapping().from_row(row); }
};

namespace subtitle {
// Idempotent: loads store_link and functions, then declares the table.
void load();
}  // namespace subtitle

}  // namespace qvn::vod::vod_entities
