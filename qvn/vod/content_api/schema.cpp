#include "qvn/vod/content_api/schema.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"

namespace qvn::vod::content_api::schema {

using platform::db::column;
using platform::db::Mapping;
using platform::db::Table;

const Mapping<FileLocation>& FileLocation::mapping() {
  static const Mapping<FileLocation> m(
      "file_location",
      {
          column<&FileLocation::id>("id", "INTEGER").key().not_null(),
          column<&FileLocation::vod_id>("vod_id", "INTEGER").not_null().references("vod").indexed(),
          column<&FileLocation::location>("location", "VARCHAR(255)").not_null(),
      });
  return m;
}

const Mapping<Setting>& Setting::mapping() {
  static const Mapping<Setting> m("settings",
                                  {
                                      column<&Setting::key>("key", "VARCHAR").key().not_null(),
                                      column<&Setting::value>("value", "VARCHAR"),
                                  },
                                  {.extend_existing = true});
  return m;
}

const Mapping<Schedule>& Schedule::mapping() {
  static const Mapping<Schedule> m(
      "schedules",
      {
          column<&Schedule::id>("id", "INTEGER").key().not_null(),
          column<&Schedule::vod_id>("vod_id", "VARCHAR").not_null().indexed(),
          column<&Schedule::title_metadata>("title_metadata", "VARCHAR").not_null(),
          column<&Schedule::start_datetime>("start_datetime", "DATETIME"),
          column<&Schedule::end_datetime>("end_datetime", "DATETIME"),
          column<&Schedule::status>("status", "VARCHAR").not_null(),
          column<&Schedule::alert_message>("alert_message", "VARCHAR"),
          column<&Schedule::download_type>("download_type", "VARCHAR"),
      });
  return m;
}

const Mapping<ScheduleConfiguration>& ScheduleConfiguration::mapping() {
  using C = ScheduleConfiguration;
  static const Mapping<C> m("schedules_configurations",
                            {
                                column<&C::id>("id", "INTEGER").key().not_null(),
                                column<&C::weekday>("weekday", "VARCHAR").not_null(),
                                column<&C::start_time>("start_time", "TIME"),
                                column<&C::finish_time>("finish_time", "TIME"),
                            });
  return m;
}

const Table& file_location() { return FileLocation::table(); }
const Table& settings() { return Setting::table(); }
const Table& schedules() { return Schedule::table(); }
const Table& schedules_configurations() { return ScheduleConfiguration::table(); }

void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    store_link::DB.declare(file_location());
    store_link::DB.declare(settings());
    store_link::DB.declare(schedules());
    store_link::DB.declare(schedules_configurations());
  });
}

}  // namespace qvn::vod::content_api::schema
