// The link of a metadata row to a genre row (table `title_kind`): the pair of
// keys is the whole row and its primary key, so a pair is stored at most
// once. Deleting either side deletes the link.
//
// Thread-safety: a row object belongs to the thread that fills it.
#pragma once

#include <optional>
#include <vector>

#include "platform/db/database.hpp"

namespace qvn::vod::vod_entities {

struct TitleKind {
  std::optional<long long> id_metadata;
  std::optional<long long> id_genre;

  // Sets both keys as given, without conversion or check; touches no
  // session.
  void bond(std::optional<long long> metadataId, std::optional<long long> genreId);

  static const platform::db::Table& table();
  std::vector<platform::db::Value> values() const;
  static TitleKind from_row(const platform::db::Row& row);
};

namespace title_kind {
// Idempotent: loads store_link, then declares the table (extending an
// already declared one of the same name).
void load();
}  // namespace title_kind

}  // namespace qvn::vod::vod_entities
