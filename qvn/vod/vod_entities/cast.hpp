// Cast members named in titles' metadata, and the bond that links a metadata
// row to one of them (table `title_troupe`).
//
// Thread-safety: a row object belongs to the thread that fills it; bond()
// works in the calling thread's session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/db/database.hpp"
#include "platform/db/mapping.hpp"
#include "qvn/vod/vod_entities/functions.hpp"

namespace qvn::vod::vod_entities {

struct Cast {
  std::optional<long long> id;  // the upstream id
  std::optional<std::string> name;

  // Fills this row from one upstream object: "id" through the integer
  // conversion (null kept), then "name". Other keys are ignored; no session
  // is touched. Throws the conversion's error for a bad "id" (nothing
  // changed), KeyError for a missing key (columns before it keep their new
  // values), pytext::TypeError for an object that is no mapping.
  void add(const Json& vodUcat);

  // Records that the metadata row `metadataId` names this row: merges the
  // link (TitleTroupe) into the calling thread's session of `Database`; the
  // row itself is not merged and nothing is committed. Throws
  // std::invalid_argument when either key is null (a link with a null key
  // never matches a stored one, so such rows would pile up), and
  // platform::db::Error when the write fails (a key naming no stored row).
  void bond(std::optional<long long> metadataId, platform::db::Database& Database) const;

  // The columns, each declared once; the rest derives from them.
  static const platform::db::Mapping<Cast>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static Cast from_row(const platform::db::Row& row) { return mapping().from_row(row); }
};

namespace cast {
// Idempotent: loads store_link and functions, title_troupe, then declares the table.
void load();
}  // namespace cast

}  // namespace qvn::vod::vod_entities
