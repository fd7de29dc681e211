/*
 * Implements the content API's table rows over the calling thread's media session. Each row type
 * builds its table mapping once, as a function-local static, and renders itself as JSON shaped by
 * its field map. Writes merge or update, then commit; on failure they roll the session back and
 * either restore the changed member or re-read the row, so the object matches what is stored.
 * Schedule::setStatus marks the vod unavailable, sets the dates, may store a completed title
 * fetched upstream, and sends the rebase notice. Only after all of that does it write and commit
 * the status.
 */
#include "qvn/vod/content_api/tables.hpp"

#include <chrono>
#include <stdexcept>

#include "platform/clock.hpp"
#include "platform/db/database.hpp"
#include "platform/media_tables.hpp"
#include "platform/pytext.hpp"
#include "qvn/vod/content_api/frame.hpp"
#include "qvn/vod/content_api/schema.hpp"
#include "qvn/vod/engine_settings.hpp"
#include "qvn/vod/outbound.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/functions.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

namespace qvn::vod::content_api {

namespace media_tables = platform::media_tables;
using platform::db::column;
using platform::db::Mapping;
using platform::db::Row;
using platform::db::Table;
using platform::db::Value;
using platform::rest::FieldKind;

namespace {

// Looked up on every call rather than cached, so each operation uses the session of the thread it
// runs on.
platform::db::Session& session() { return store_link::DB.session(); }

// An absent time becomes the empty text; db_json below turns it into JSON null instead, so row()
// shows a missing date as null rather than "".
std::string db_text(const std::optional<TimePoint>& t) {
  return t ? platform::pytext::db_datetime(*t) : std::string();
}
Json db_json(const std::optional<TimePoint>& t) { return t ? Json(db_text(t)) : Json(nullptr); }
template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Sets one column of a stored row and commits, writing that column only so
// that columns another thread committed meanwhile stay; a row not stored
// yet is inserted whole. (false, "") or (true, prefix + the failure's
// text), rolled back with the member restored.
template <class R, class T>
Pair write_column(R& row, std::optional<T> R::*member, const char* column,
                  const std::optional<T>& value, const char* prefix) {
  // Kept outside the try so the catch can put the member back after the rollback has undone the
  // write.
  const auto previous = row.*member;
  try {
    row.*member = value;
    // With an id the row already exists, so only this column is updated; setting alert_message,
    // for instance, leaves a status committed meanwhile in place.
    if (row.id) {
      session().exec(
          "UPDATE \"" + R::table().name() + "\" SET \"" + column + "\" = ? WHERE \"id\" = ?",
          row.*member, row.id);
    } else {
      // Without an id the whole row is inserted and its generated id read back, so the next call
      // takes the UPDATE path.
      session().merge(row);
      row.id = session().last_insert_rowid();
    }
    session().commit();
    return {false, ""};
  } catch (const std::exception& e) {
    // Rolled back before returning, so a later commit on this thread cannot write the failed
    // change.
    rollback_quietly();
    row.*member = previous;
    return {true, prefix + std::string(e.what())};
  }
}

}  // namespace

void rollback_quietly() noexcept {
  // Called from catch blocks, often because the session could not be had:
  // a thread that holds no transaction has nothing to roll back, and
  // borrowing a session for it would fail again (inside noexcept).
  if (!platform::db::thread_holds_write_transaction()) return;
  // Both borrowing the session and the rollback may throw; either is swallowed because this runs
  // inside handlers already reporting a failure, and throwing from a noexcept function would
  // terminate.
  try {
    rollback_quietly(session());
  } catch (...) {
  }
}

void rollback_quietly(platform::db::Session& session) noexcept {
  try {
    session.rollback();
  } catch (...) {
  }
}

// Only platform::db::Error can count as a refusal; any other exception type answers false.
bool refused_by_database(const std::exception& failure) {
  const auto* db_error = dynamic_cast<const platform::db::Error*>(&failure);
  return db_error && db_error->refused();
}

// ---- FileLocation ----

const Mapping<FileLocation>& FileLocation::mapping() {
  // Initialised once on first use (static initialisation is thread-safe) and shared by table(),
  // values() and from_row().
  static const auto m = media_tables::file_location_mapping<FileLocation>();
  return m;
}

Json FileLocation::row() const {
  return Json{{"id", opt_json(id)}, {"vod_id", opt_json(vod_id)}, {"location", opt_json(location)}};
}

FieldMap FileLocation::fields() {
  return {
      {"id", FieldKind::Integer}, {"vod_id", FieldKind::Integer}, {"location", FieldKind::Text}};
}

Pair FileLocation::update_location(const std::optional<std::string>& new_location) {
  return write_column(*this, &FileLocation::location, "location", new_location,
                      "Error updating location: ");
}

Json FileLocation::json() const { return platform::rest::shape(row(), fields()); }

std::optional<std::string> FileLocation::save() {
  // Decided before the merge: an insert reads back the new id, and on failure that id is cleared
  // again so a retry inserts rather than updating a row the rollback removed.
  const bool inserting = !id;
  try {
    session().merge(*this);
    if (inserting) id = session().last_insert_rowid();
    session().commit();
    return std::nullopt;
  } catch (const std::exception& e) {
    rollback_quietly();
    if (inserting) id.reset();
    return std::string(e.what());
  }
}

Pair FileLocation::add_location_for_vod(const std::optional<long long>& vod_id,
                                        const std::optional<std::string>& location) {
  const std::string prefix = "Error adding location: ";
  try {
    // Only the lowest-id row of the vod is looked at; any further rows of that vod keep their
    // locations.
    auto found = session().first_of<FileLocation>(
        "SELECT " + table().select_list() +
            " FROM \"file_location\" WHERE \"vod_id\" = ? ORDER BY \"id\" LIMIT 1",
        vod_id);
    if (!found) {
      // No id, so save() inserts and fills it.
      FileLocation row{std::nullopt, vod_id, location};
      if (auto error = row.save()) return {false, prefix + *error};
      return {true, "Location added successfully"};
    }
    found->location = location;
    if (auto error = found->save()) return {false, prefix + *error};
    return {true, "Location updated successfully"};
  } catch (const std::exception& e) {
    // Failures of the lookup query land here; in this method false means failure.
    return {false, prefix + e.what()};
  }
}

// ---- Setting ----

const Mapping<Setting>& Setting::mapping() {
  static const auto m = media_tables::settings_mapping<Setting>();
  return m;
}

Json Setting::row() const { return Json{{"key", key}, {"value", opt_json(value)}}; }

FieldMap Setting::fields() { return {{"key", FieldKind::Text}, {"value", FieldKind::Text}}; }

Pair Setting::update_value(const Json& new_value, std::optional<std::string>* refusal) {
  const auto previous = value;
  try {
    // Null clears the value, a JSON string is stored as is, and any other value (a number, flag or
    // object) as pytext::str's text of it.
    value =
        new_value.is_null()
            ? std::nullopt
            : std::optional<std::string>(new_value.is_string() ? new_value.get<std::string>()
                                                               : platform::pytext::str(new_value));
    session().merge(*this);
    session().commit();
    return {false, ""};
  } catch (const std::exception& e) {
    rollback_quietly();
    value = previous;
    // Filled only for database-wide refusals, so a caller can tell a full disk or lock timeout
    // from a bad value.
    if (refusal && refused_by_database(e)) *refusal = e.what();
    return {true, std::string("Error updating value: ") + e.what()};
  }
}

Json Setting::json() const { return platform::rest::shape(row(), fields()); }

// ---- Schedule ----

const Mapping<Schedule>& Schedule::mapping() {
  static const auto m = media_tables::schedules_mapping<Schedule>();
  return m;
}

Json Schedule::row() const {
  return Json{{"id", opt_json(id)},
              {"vod_id", opt_json(vod_id)},
              {"title_metadata", opt_json(title_metadata)},
              {"start_datetime", db_json(start_datetime)},
              {"end_datetime", db_json(end_datetime)},
              {"status", opt_json(status)},
              {"alert_message", opt_json(alert_message)},
              {"download_type", opt_json(download_type)}};
}

std::optional<std::string> Schedule::getVodId(const std::string& title) {
  // The first schedule by id with exactly that title; vod_id is read as text, since it holds the
  // vod's name.
  auto row = session().first(
      "SELECT \"vod_id\" FROM \"schedules\" WHERE \"title_metadata\" = ? ORDER BY \"id\" LIMIT 1",
      title);
  if (!row) return std::nullopt;
  return row->get<std::string>(0);
}

FieldMap Schedule::fields() {
  return {{"vod_id", FieldKind::Text},
          {"title_metadata", FieldKind::Text},
          {"start_datetime", FieldKind::DateTime},
          {"end_datetime", FieldKind::DateTime},
          {"status", FieldKind::Text},
          {"alert_message", FieldKind::Text},
          {"download_type", FieldKind::Text}};
}

void Schedule::rollbackAndReload() noexcept {
  rollback_quietly();
  // A row never stored has nothing to re-read; its fields stay as the failed change left them.
  if (!id) return;
  try {
    auto stored = session().first_of<Schedule>(
        "SELECT " + table().select_list() + " FROM \"schedules\" WHERE \"id\" = ?", id);
    if (stored) *this = *stored;
  } catch (...) {
  }
}

void Schedule::storeCompletedTitle() {
  using vod_entities::lookup;
  const engine_settings::VOD upstream;  // vod.json as it is now
  // A missing vod_id asks upstream for the name "None".
  const Json record =
      outbound::upstream_get(upstream.getUrlVodUcat(vod_id.value_or("None"))).json();
  const Json& id_multimedia = lookup(record, "id_multimedia");

  // The location stored is this schedule's download_type, keyed by the integer id read from the
  // stored record.
  auto store_location = [this](const Json& stored) {
    const Json& record_id = lookup(stored, "id");
    auto vod_row_id = vod_entities::applyFunctionIfNotNull(vod_entities::as_int, record_id);
    auto [added, message] = FileLocation::add_location_for_vod(vod_row_id, download_type);
    // A title without its location is no stored title.
    if (!added) throw std::runtime_error(message);
  };

  // A truthy id_multimedia makes the title part of a group: each member of the group answer is
  // stored with its own location; otherwise the single record is.
  if (platform::pytext::truthy(id_multimedia)) {
    vod_entities::Vod vod;
    const Json group = outbound::upstream_get(upstream.getUrlMultimediaUcat(id_multimedia)).json();
    // An empty object or text walks as no member; null, a number or a
    // flag cannot be walked at all.
    const bool walks_empty =
        (group.is_object() || group.is_string()) && !platform::pytext::truthy(group);
    if (!group.is_array() && !walks_empty)
      throw std::invalid_argument(std::string("the multimedia group answer is not a list but ") +
                                  platform::pytext::type_name(group));
    // An empty object or text passed the check above but stores nothing; the commit below still
    // runs.
    if (group.is_array()) {
      for (const auto& member : group) {
        vod.add(member, store_link::DB);
        store_location(member);
      }
    }
  } else {
    vod_entities::Vod vod;
    vod.add(record, store_link::DB);
    store_location(record);
  }
  // One commit after every record and location, so a throw before it leaves them all to
  // setStatus's rollback.
  session().commit();
}

Pair Schedule::setStatus(const std::optional<std::string>& new_status) {
  const std::string change_error = "Error in schedule status change: ";
  // A null status fails before anything is read or changed.
  if (!new_status) return {true, change_error + "the status is null"};
  const std::string& next = *new_status;
  try {
    auto vod = session().first_of<vod_entities::Vod>(
        "SELECT " + vod_entities::Vod::table().select_list() +
            " FROM \"vod\" WHERE \"name\" = ? ORDER BY \"id\" LIMIT 1",
        vod_id);
    // The vod is found by name, since vod_id holds the name; a missing vod is skipped.
    if (vod && next != "COMPLETED") vod->setAvailable(false);

    const TimePoint now = platform::clock::now_utc();
    // The dates are written with the status, in its commit: a change that
    // fails later (the rebase notice) leaves no new date beside the old
    // status, and the session's write lock is never held while waiting for
    // the upstream catalogue or the message service.
    if (next == "COMPLETED") {
      // COMPLETED sets only the end; the start from DOWNLOADING stays.
      end_datetime = now;
      if (download_type == "cloud" || download_type == "local") {
        try {
          storeCompletedTitle();
        } catch (const std::exception& e) {
          // Returns before the notice, with the row re-read as stored.
          rollbackAndReload();
          return {true, std::string("Could not save the current VOD: ") + e.what()};
        }
      }
    } else if (next == "WAITING") {
      start_datetime.reset();
      end_datetime.reset();
    } else if (next == "DOWNLOADING" || next == "FAILED") {
      start_datetime = now;
      end_datetime.reset();
    } else if (next == "QUARANTINE") {
      start_datetime = now;
      // E.g. a start of 12:00 gives an end of 15:00. A status matching none of these branches,
      // such as REESCHEDULE, changes no dates.
      end_datetime = *start_datetime + std::chrono::hours(3);
    }

    // A throw from the notice reaches the catch, so the status is never written after it fails.
    media_rebase();

    status = next;
    if (id) {
      // Only the two dates and the status are written for a stored row.
      session().exec(
          "UPDATE \"schedules\" SET \"start_datetime\" = ?, \"end_datetime\" = ?, "
          "\"status\" = ? WHERE \"id\" = ?",
          start_datetime, end_datetime, status, id);
    } else {
      session().merge(*this);
      id = session().last_insert_rowid();
    }
    session().commit();
    return {false, ""};
  } catch (const std::exception& e) {
    rollbackAndReload();
    return {true, change_error + e.what()};
  }
}

Pair Schedule::setAlertMessage(const std::optional<std::string>& alertMessage) {
  return write_column(*this, &Schedule::alert_message, "alert_message", alertMessage,
                      "Error in schedule alert message change: ");
}

void Schedule::del() {
  try {
    session().exec("DELETE FROM \"schedules\" WHERE \"id\" = ?", id);
    session().commit();
  } catch (...) {
    // Rethrown after the rollback, so the caller sees the database's failure.
    rollback_quietly();
    throw;
  }
}

std::string Schedule::json(std::optional<int> indent) const {
  const Json shaped = platform::rest::shape(row(), fields());
  if (!indent) return platform::pytext::json_dumps(shaped);
  // A negative indent is clamped to 0, which still puts each member on its own line; the last
  // argument escapes non-ASCII characters.
  return shaped.dump(std::max(*indent, 0), ' ', true);
}

// ---- Schedules_configurations ----

const Mapping<Schedules_configurations>& Schedules_configurations::mapping() {
  using C = Schedules_configurations;
  // Declared here column by column: id is the key, weekday is required, and the two times are
  // stored as TIME.
  static const Mapping<C> m("schedules_configurations",
                            {
                                column<&C::id>("id", "INTEGER").key().not_null(),
                                column<&C::weekday>("weekday", "VARCHAR").not_null(),
                                column<&C::start_time>("start_time", "TIME"),
                                column<&C::finish_time>("finish_time", "TIME"),
                            });
  return m;
}

FieldMap Schedules_configurations::fields() {
  return {{"weekday", FieldKind::Text},
          {"start_time", FieldKind::Text},
          {"finish_time", FieldKind::Text}};
}

void Schedules_configurations::deleteAll() {
  try {
    // One statement removes every row, so the table is never left half cleared.
    session().exec("DELETE FROM \"schedules_configurations\"");
    session().commit();
  } catch (...) {
    rollback_quietly();
    throw;
  }
}

}  // namespace qvn::vod::content_api
