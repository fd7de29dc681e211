// The link of a metadata row to a director row (table `title_helmer`): the pair of
// keys is the whole row and its primary key, so a pair is stored at most
// once. Deleting either side deletes the link.
//
// Thread-safety: a row object belongs to the thread that fills it.
#pragma once

#include <optional>
#include <vector>

#include "platform/db/database.hpp"
#include "platform/db/mapping.hpp"

namespace qvn::vod::vod_entities {

struct TitleHelmer {
  std::optional<long long> id_metadata;
  std::optional<long long> id_director;

  // Sets both keys as given, without conversion or check; touches no
  // session.
  void bond(std::optional<long long> metadataId, std::optional<long long> directorId);

  // The columns, each declared once; the rest derives from them.
  static const platform::db::Mapping<TitleHelmer>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static TitleHelmer from_row(const platform::db::Row& row) { return mapping().from_row(row); }
};

namespace title_helmer {
// Idempotent: loads store_link, then declares the table (extending an
// already declared one of the same name).
void load();
}  // namespace title_helmer

}  // namespace qvn::vod::vod_entities
