// The content API's tables of the media database, as DDL: `file_location`,
// `settings`, `schedules` and `schedules_configurations`. Declaring them
// lets the schema migration create the whole media database.
//
// Thread-safety: the tables are immutable; load() may run on any thread.
#pragma once

#include "platform/db/table.hpp"

namespace qvn::vod::content_api::schema {

// Where each vod's media lives: id, vod_id (the vod row's integer id, not
// its name; deleted with the vod), location ("cloud" or "local").
const platform::db::Table& file_location();
// The node's text settings: key, value (flags as "1"/"0").
const platform::db::Table& settings();
// One download job per vod: id, vod_id (the vod NAME, no foreign key),
// title_metadata, start_datetime, end_datetime, status, alert_message,
// download_type.
const platform::db::Table& schedules();
// The weekly download window: id, weekday, start_time, finish_time.
const platform::db::Table& schedules_configurations();

// Idempotent: loads store_link, then declares the four tables.
void load();

}  // namespace qvn::vod::content_api::schema
