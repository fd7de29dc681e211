// The content API's tables of the media database, as row structs mapped
// onto `file_location`, `settings`, `schedules` and
// `schedules_configurations`. Declaring them lets the schema migration
// create the whole media database; the content API reads and writes its
// rows through these mappings.
//
// Thread-safety: the mappings are immutable; load() may run on any thread.
// A row object belongs to the thread that uses it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/db/mapping.hpp"

namespace qvn::vod::content_api::schema {

using TimePoint = platform::db::TimePoint;

// Where each vod's media lives.
struct FileLocation {
  std::optional<long long> id;  // null: the database gives one
  long long vod_id = 0;         // the vod row's integer id, not its name; deleted with the vod
  std::string location;         // "cloud" or "local"

  static const platform::db::Mapping<FileLocation>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static FileLocation from_row(const platform::db::Row& row) { return mapping().from_row(row); }
};

// One of the node's text settings (flags as "1"/"0").
struct Setting {
  std::string key;
  std::optional<std::string> value;

  static const platform::db::Mapping<Setting>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static Setting from_row(const platform::db::Row& row) { return mapping().from_row(row); }
};

// One download job per vod.
struct Schedule {
  std::optional<long long> id;
  std::string vod_id;  // the vod NAME, no foreign key
  std::string title_metadata;
  std::optional<TimePoint> start_datetime;
  std::optional<TimePoint> end_datetime;
  std::string status;
  std::optional<std::string> alert_message;
  std::optional<std::string> download_type;

  static const platform::db::Mapping<Schedule>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static Schedule from_row(const platform::db::Row& row) { return mapping().from_row(row); }
};

// One day of the weekly download window; times as "HH:MM:SS" text.
struct ScheduleConfiguration {
  std::optional<long long> id;
  std::string weekday;
  std::optional<std::string> start_time;
  std::optional<std::string> finish_time;

  static const platform::db::Mapping<ScheduleConfiguration>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static ScheduleConfiguration from_row(const platform::db::Row& row) {
    return mapping().from_row(row);
  }
};

// The tables of the structs above.
const platform::db::Table& file_location();
const platform::db::Table& settings();
const platform::db::Table& schedules();
const platform::db::Table& schedules_configurations();

// Idempotent: loads store_link, then declares the four tables.
void load();

}  // namespace qvn::vod::content_api::schema
