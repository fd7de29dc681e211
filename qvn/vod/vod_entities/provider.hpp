// Content providers named in titles' metadata.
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

struct Provider {
  std::optional<long long> id;  // the upstream id
  std::optional<std::string> name;

  // Fills this row from one upstream object: "id" through the integer
  // conversion (null kept), then "name". Other keys are ignored; no session
  // is touched. Throws the conversion's error for a bad "id" (nothing
  // changed), KeyError for a missing key (columns before it keep their new
  // values), pytext::TypeError for an object that is no mapping.
  void add(const Json& vodUcat);

  // The columns, each declared once; the rest derives from them.
  static const platform::db::Mapping<Provider>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static Provider from_row(const platform::db::Row& row) { return mapping().from_row(row); }
};

namespace provider {
// Idempotent: loads store_link and functions, then declares the table.
void load();
}  // namespace provider

}  // namespace qvn::vod::vod_entities
