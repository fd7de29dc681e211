// The `vod` table: one row per title file the node has stored, keyed by the
// upstream vod id. Subtitles, metadata and file locations hang off it and go
// with it (ON DELETE CASCADE); vods of one multimedia group share
// `id_multimedia` and go with their group row.
//
// Thread-safety: a row object belongs to the thread that uses it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/db/database.hpp"
#include "qvn/vod/vod_entities/functions.hpp"

namespace qvn::vod::vod_entities {

struct Vod {
  // Columns, in table order.
  std::optional<long long> id;  // the upstream id
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<TimePoint> created_at;
  std::optional<TimePoint> updated_at;
  std::optional<long long> size;
  std::optional<TimePoint> quarantine;
  std::optional<std::string> video_duration;
  std::optional<bool> available;
  std::optional<long long> id_multimedia;

  static const platform::db::Table& table();
  // Column values in table order (date-times in the stored text form,
  // booleans as 0/1).
  std::vector<platform::db::Value> values() const;
  static Vod from_row(const platform::db::Row& row);
};

namespace vod {
// Idempotent: loads store_link, functions, metadata, multimedia and
// subtitle, then declares the table.
void load();
}  // namespace vod

}  // namespace qvn::vod::vod_entities
