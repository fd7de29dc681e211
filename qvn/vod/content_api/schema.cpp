/*
 * Returns each of the four content API tables from its row struct and declares them to the media
 * database once, after store_link has loaded it.
 */
#include "qvn/vod/content_api/schema.hpp"

#include <mutex>

#include "qvn/vod/store_link.hpp"

namespace qvn::vod::content_api::schema {

using platform::db::Table;

const Table& file_location() { return FileLocation::table(); }
const Table& settings() { return Setting::table(); }
const Table& schedules() { return Schedule::table(); }
const Table& schedules_configurations() { return Schedules_configurations::table(); }

void load() {
  static std::once_flag once;
  // std::call_once runs the declarations a single time even when several threads call load()
  // together; later calls return at once.
  std::call_once(once, [] {
    store_link::load();
    store_link::DB.declare(file_location());
    store_link::DB.declare(settings());
    store_link::DB.declare(schedules());
    store_link::DB.declare(schedules_configurations());
  });
}

}  // namespace qvn::vod::content_api::schema
