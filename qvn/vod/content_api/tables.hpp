// The content API's tables: `FileLocation` (file_location), `Setting`
// (settings), the enumeration `Status`, `Schedule` (schedules) with its
// state machine setStatus, and `Schedules_configurations`
// (schedules_configurations). Each declares its columns once (mapping());
// the table, its DDL, values and row reading come from that list.
//
// Answer pairs: update_location, update_value, setAlertMessage and setStatus
// answer (error flag, message): (false, "") on success, (true, prefix +
// text) on failure. add_location_for_vod answers the opposite sense. These
// operations never throw.
//
// Every operation works in the calling thread's media session; a commit
// writes whatever the thread left pending, the caller's changes included.
// An operation that answers an error pair (and Schedule::del, which
// rethrows) first rolls the session back, so no later commit of the same
// request or thread writes half a change.
//
// Thread-safety: a row object belongs to the thread that uses it.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/mapping.hpp"
#include "platform/db/table.hpp"
#include "platform/db/value.hpp"
#include "platform/rest/field_map.hpp"

namespace qvn::platform::db {
class Session;
}  // namespace qvn::platform::db

namespace qvn::vod::content_api {

using Json = nlohmann::ordered_json;
using TimePoint = platform::db::TimePoint;
using Pair = std::pair<bool, std::string>;
using platform::rest::FieldMap;

// Rolls the calling thread's media session back when the thread holds a
// transaction (it never borrows a session for it); a failure of the
// rollback itself is dropped.
void rollback_quietly() noexcept;
// The same for a session of the caller's choosing.
void rollback_quietly(platform::db::Session& session) noexcept;

// True when `failure` is the database refusing the work as a whole (full
// disk, I/O error, read-only, locked past the busy timeout...), not a fault
// of the statement or its values.
bool refused_by_database(const std::exception& failure);

struct FileLocation {
  std::optional<long long> id;
  std::optional<long long> vod_id;  // the vod row's integer id
  std::optional<std::string> location;

  static const platform::db::Mapping<FileLocation>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static FileLocation from_row(const platform::db::Row& row) { return mapping().from_row(row); }
  // The stored row as the field map reads it.
  Json row() const;

  // id integer, vod_id integer, location text.
  static FieldMap fields();
  // Sets `location` and stores the row. (false, "") or (true, "Error
  // updating location: <text>"), rolled back.
  Pair update_location(const std::optional<std::string>& new_location);
  // The row shaped by fields().
  Json json() const;
  // Stores the row (its new id is set on insert) and commits; on failure
  // rolls the session back and answers the failure's text.
  std::optional<std::string> save();
  // Creates the first row of `vod_id`, or sets its location (same id).
  // (true, "Location added successfully"), (true, "Location updated
  // successfully") or (false, "Error adding location: <text>").
  static Pair add_location_for_vod(const std::optional<long long>& vod_id,
                                   const std::optional<std::string>& location);
};

struct Setting {
  std::string key;
  std::optional<std::string> value;

  static const platform::db::Mapping<Setting>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static Setting from_row(const platform::db::Row& row) { return mapping().from_row(row); }
  Json row() const;

  // key text, value text.
  static FieldMap fields();
  // Stores `new_value` (an integer in its text form, null as null) and
  // commits. (false, "") or (true, "Error updating value: <text>"),
  // rolled back. When the database as a whole refused the write (see
  // refused_by_database), `refusal` (when given) receives SQLite's text.
  Pair update_value(const Json& new_value, std::optional<std::string>* refusal = nullptr);
  Json json() const;
};

// The schedule states as numbered; rows carry the names as text, and no
// operation reads this enumeration. "REESCHEDULE" is so spelled.
enum class Status { WAITING = 1, DOWNLOADING = 2, COMPLETED = 3, FAILED = 4, REESCHEDULE = 5 };

struct Schedule {
  std::optional<long long> id;
  std::optional<std::string> vod_id;  // the vod NAME
  std::optional<std::string> title_metadata;
  std::optional<TimePoint> start_datetime;
  std::optional<TimePoint> end_datetime;
  std::optional<std::string> status;
  std::optional<std::string> alert_message;
  std::optional<std::string> download_type;  // "cloud", "local", null or other text

  static const platform::db::Mapping<Schedule>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static Schedule from_row(const platform::db::Row& row) { return mapping().from_row(row); }
  // The stored row as the field maps read it (date-times as stored text).
  Json row() const;

  // The vod_id of the first schedule with that title, or null.
  static std::optional<std::string> getVodId(const std::string& title);
  // vod_id, title_metadata text; start_datetime, end_datetime date-time;
  // status, alert_message, download_type text.
  static FieldMap fields();

  // The state machine. In order: makes the title (or its group)
  // unavailable unless the new status is "COMPLETED"; sets the dates by the
  // status; for "COMPLETED" with download type "cloud" or "local" stores
  // the upstream record (or the group's records) with a file location per
  // vod; sends the rebase notice; writes the status and commits.
  // Failures: "Could not save the current VOD: <text>" for the store (a
  // location that cannot be saved included), "Error in schedule status
  // change: <text>" for the rest (a null status before anything changes).
  // Either rolls back what was still uncommitted and re-reads the row;
  // the status is then unchanged and no notice went out after the failure.
  Pair setStatus(const std::optional<std::string>& status);
  // Stores alert_message and commits. (false, "") or (true, "Error in
  // schedule alert message change: <text>"), rolled back.
  Pair setAlertMessage(const std::optional<std::string>& alertMessage);
  // Deletes the row and commits. Throws platform::db::Error after rolling
  // back.
  void del();
  // The row shaped by fields() as JSON text: one line (", ", ": ") without
  // an indent, one member per line with one; non-ASCII as \uXXXX.
  std::string json(std::optional<int> indent = std::nullopt) const;

 private:
  // Rolls the session back and reads the stored row again (when it has one).
  void rollbackAndReload() noexcept;
  // Step 4 of setStatus: throws on any failure.
  void storeCompletedTitle();
};

struct Schedules_configurations {
  std::optional<long long> id;
  std::optional<std::string> weekday;
  std::optional<std::string> start_time;  // "HH:MM:SS[.ffffff]"
  std::optional<std::string> finish_time;

  static const platform::db::Mapping<Schedules_configurations>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static Schedules_configurations from_row(const platform::db::Row& row) {
    return mapping().from_row(row);
  }
  // weekday, start_time, finish_time, all text.
  static FieldMap fields();
  // Deletes every row in one statement and commits; throws
  // platform::db::Error after rolling back.
  static void deleteAll();
};

}  // namespace qvn::vod::content_api
