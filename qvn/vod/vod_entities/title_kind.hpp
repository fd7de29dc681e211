// The link of a metadata row to a genre row (table `title_kind`): the pair of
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

struct TitleKind {
  std::optional<long long> id_metadata;
  std::optional<long long> id_genre;

  // Sets both keys as given, without conversion or check; touches no
  // session.
  void bond(std::optional<long long> metadataId, std::optional<long long> genreId);

  // The columns, each declared once; the rest derives from them.
  static const platform::db::Mapping<TitleKind>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static TitleKind from_row(const platform::db::Row& row) { return mapping().from_row(row); }
};

namespace title_kind {
// Idempotent: loads store_link, then declares the table (extending an
// already declared one of the same name).
void load();
}  // namespace title_kind

}  // namespace qvn::vod::vod_entities
