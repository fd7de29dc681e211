// The content API's tables of the media database, `file_location`,
// `settings`, `schedules` and `schedules_configurations`, declared to the
// database so that the schema migration creates the whole media database.
//
// Thread-safety: the mappings are immutable; load() may run on any thread.
// A row object belongs to the thread that uses it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qvn/vod/content_api/tables.hpp"

namespace qvn::vod::content_api::schema {

using TimePoint = platform::db::TimePoint;

// The row structs, declared with their operations in content_api/tables.
using FileLocation = content_api::FileLocation;
using Setting = content_api::Setting;
using Schedule = content_api::Schedule;
using ScheduleConfiguration = content_api::Schedules_configurations;

// The tables of the structs above.
const platform::db::Table& file_location();
const platform::db::Table& settings();
const platform::db::Table& schedules();
const platform::db::Table& schedules_configurations();

// Idempotent: loads store_link, then declares the four tables.
void load();

}  // namespace qvn::vod::content_api::schema
