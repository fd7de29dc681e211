// The `vod` table: one row per title file the node has stored, keyed by the
// upstream vod id, and the life cycle of a vod: import from an upstream
// record (with its multimedia group, subtitles and metadata), availability,
// quarantine and removal of its rows, broker key and media directory.
//
// Subtitles, metadata and file locations hang off a vod row and go with it
// (ON DELETE CASCADE). Vods that share a non-zero `id_multimedia` form one
// multimedia group; group id 0, like null, means "no group".
//
// Who commits: `add` and its steps only merge into the session they are
// given; `setAvailable` and `removeVodData` commit the calling thread's
// `DB.session()`; the quarantine operations leave the commit to the
// schedule's `setStatus`. Every commit writes whatever else the thread left
// pending in its session.
//
// The vod entity never depends on the content API: the quarantine
// operations take the schedule table type as a template argument (see
// ScheduleTable), and `file_locations` takes the file-location table type.
//
// Thread-safety: a row object belongs to the thread that uses it; every
// operation works in the calling thread's session. The broker client is
// shared and thread-safe.
#pragma once

#include <concepts>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/database.hpp"
#include "platform/db/mapping.hpp"
#include "qvn/vod/vod_entities/functions.hpp"
#include "qvn/vod/vod_entities/metadata.hpp"
#include "qvn/vod/vod_entities/multimedia.hpp"
#include "qvn/vod/vod_entities/subtitle.hpp"

namespace qvn::vod::vod_entities {

// Raised by `removeVodData` when no stored vod has the name (or its group
// query answers nothing). Carries no message: what() is "". The single-vod
// deletion of the API answers it with 404.
class VodNotFoundError : public std::runtime_error {
 public:
  VodNotFoundError() : std::runtime_error("") {}
};

// Raised by the quarantine operations and `updateInfo` when the schedule's
// `setStatus` answers its error flag; what() is exactly the pair's message.
class ScheduleStatusError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the quarantine operations use of the content API's schedule table:
// its table declaration (a "vod_id" column holding the vod NAME), rows read
// back with from_row, the row's `status`, and `setStatus(status)` answering
// the pair (error flag, message).
template <class S>
concept ScheduleTable = requires(S& schedule, const platform::db::Row& row) {
  { S::table() } -> std::convertible_to<const platform::db::Table&>;
  { S::from_row(row) } -> std::convertible_to<S>;
  schedule.status;
  { schedule.setStatus(std::string()) } -> std::convertible_to<std::pair<bool, std::string>>;
};

// A table struct read back by its declaration (used for `file_locations`).
template <class T>
concept RowTable = requires(const platform::db::Row& row) {
  { T::table() } -> std::convertible_to<const platform::db::Table&>;
  { T::from_row(row) } -> std::convertible_to<T>;
};

namespace detail {
inline bool is_completed(const std::string& status) { return status == "COMPLETED"; }
inline bool is_completed(const std::optional<std::string>& status) {
  return status && *status == "COMPLETED";
}
}  // namespace detail

struct Vod {
  // Columns, in table order.
  std::optional<long long> id;  // the upstream id
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<TimePoint> created_at;
  std::optional<TimePoint> updated_at;
  std::optional<long long> size;
  std::optional<TimePoint> quarantine;  // UTC time of entry into quarantine
  std::optional<std::string> video_duration;
  std::optional<bool> available;
  std::optional<long long> id_multimedia;

  // Set by the import steps (and loadMetadata); never stored, never set
  // when a row is read back.
  std::optional<Multimedia> multimedia;
  std::optional<MetadataVod> metadataVod;
  std::vector<Subtitle> subtitles;

  // The columns, each declared once; the rest derives from them.
  static const platform::db::Mapping<Vod>& mapping();
  static const platform::db::Table& table() { return mapping().table(); }
  std::vector<platform::db::Value> values() const { return mapping().values(*this); }
  static Vod from_row(const platform::db::Row& row) { return mapping().from_row(row); }

  // ---- import ----

  // Fills every column from one upstream record and merges, in this order,
  // the group row, the vod row, its subtitle rows and its metadata into the
  // calling thread's session of `Database`. Commits nothing and undoes
  // nothing: what was merged before a failure stays pending. A second call
  // on the same object overwrites every column.
  //
  // "created_at_vod" and "updated_at_vod" must match
  // "%Y-%m-%dT%H:%M:%S.%f" whole (one to six fraction digits, no zone).
  // `quarantine` is always cleared. Throws KeyError for a missing key,
  // pytext::ValueError / TypeError for a time, number or truth value that
  // does not convert, and whatever the subtitle, metadata or merge steps
  // throw.
  void add(const Json& vodUcat, platform::db::Database& Database);
  // The group step: fills a Multimedia from the record's "multimedia"
  // object and merges it; any failure of filling or merging is ignored (the
  // vod may have no group). Sets `multimedia`.
  void addMultimedia(const Json& vodUcat, platform::db::Database& Database);
  // `vodUcat` is the record's subtitle LIST: one Subtitle per entry, tied
  // to this vod's id, merged in order. Stored subtitles the list no longer
  // names stay. Sets `subtitles`. Throws pytext::TypeError for a value that
  // is no list, and what Subtitle::add or the merge throws.
  void addSubtitles(const Json& vodUcat, platform::db::Database& Database);
  // Stores the record's "metadata" object through MetadataVod::add for this
  // vod's id. Sets `metadataVod`. Throws what that throws.
  void addMetadata(const Json& vodUcat, platform::db::Database& Database);

  // ---- reading ----

  // A new mapping of ten entries in this order: "id", "name", "path",
  // "createdAt", "updatedAt", "size", "quarantine", "available",
  // "video_duration", "idMultimedia". Integers as numbers, the others as
  // their str() text ("2021-03-15 10:20:30.5", "True"); null stays null.
  // `sanitize` is handed to the text conversions.
  Json arrayMinimal(bool sanitize = false) const;
  // Sets `metadataVod` to the first metadata row of this vod, or to null.
  // Reads the calling thread's session.
  void loadMetadata();
  // The group id of the first vod named `vod_name`; null when it has no
  // group (group id null or 0). Throws VodNotFoundError when no vod has
  // the name.
  static std::optional<long long> vodHasManyFiles(const std::string& vod_name);
  // The original title of the group of the first vod named `vod_name`.
  // Throws VodNotFoundError when no vod has the name, std::runtime_error
  // when the vod has no group (group id null or 0) or the group row is
  // missing.
  static std::optional<std::string> getVodOriginalTitle(const std::string& vod_name);
  // The file-location rows of this vod (`FileLocation` is the content
  // API's table type, with a "vod_id" column holding the vod's integer id),
  // in key order. Rows are deleted with the vod through their foreign key.
  template <RowTable FileLocation>
  std::vector<FileLocation> file_locations() const;

  // ---- availability ----

  // Sets `available` on this vod and stores it, or, for a vod in a group,
  // on every stored member with one commit for the group. Only the
  // `available` column is written, so other columns committed meanwhile by
  // another thread stay; an ungrouped vod that is not stored is inserted
  // whole, a member removed meanwhile stays removed. Never throws: a
  // failure is logged as "Error setting available: <text>" at error level
  // and ends the operation; members written before it keep the new value.
  void setAvailable(bool available);

  // ---- quarantine ----

  // The schedule of this vod: the first schedule whose "vod_id" names a
  // stored vod of this vod's group (any member's) when this vod is grouped,
  // else the first schedule whose "vod_id" is this vod's name; nullopt when
  // there is none. Each call is one indexed query of the calling thread's
  // session. Throws platform::db::Error.
  template <ScheduleTable Schedule>
  std::optional<Schedule> findSchedule() const;

  // When the schedule found for this vod (its group's, for a grouped vod)
  // is "COMPLETED": sets `quarantine` to the current UTC time as a pending
  // change of the session, then calls setStatus("QUARANTINE"), whose commit
  // writes it. Answers false when no schedule is found or it is not
  // "COMPLETED" (nothing changed), std::nullopt after the change (never
  // true). On the error flag prints "Verifying update_at of Vods - Vod:
  // <name> -> Error: <message>" and throws ScheduleStatusError(message).
  template <ScheduleTable Schedule>
  std::optional<bool> putInQuarantine();
  // When a schedule is found: clears `quarantine` (committed), calls
  // setStatus("COMPLETED"), whatever the schedule's status, and puts the
  // old time back when that fails. Answers false
  // when none is found, std::nullopt otherwise. Errors as putInQuarantine.
  template <ScheduleTable Schedule>
  std::optional<bool> removeFromQuarantine();
  // Re-completes `schedule` (setStatus("COMPLETED")); `name` is used only
  // in the console line of a failure. Errors as putInQuarantine.
  template <ScheduleTable Schedule>
  static void updateInfo(Schedule& schedule, const std::string& name);

  // ---- removal ----

  // Where the media of `vod_name` live ("/var/www/vod/<name>" under the
  // path root), or nullopt when the name is not one plain path component
  // (empty, ".", "..", a "/" or a NUL in it).
  static std::optional<std::filesystem::path> media_directory(const std::string& vod_name);
  // Starts "/bin/rm -rf -- <media directory>" (argument vector, output
  // discarded, not awaited, reaped in the background) when the directory
  // exists; a link to a directory counts, and only the link goes. A name
  // that is no plain path component, or a missing directory, removes
  // nothing. Throws process::SpawnError when the process cannot start.
  static void delete_disk_files(const std::string& vod_id);
  // Removes the vod named `vod_name` (every row of that name), or, when its
  // first row is grouped, its whole group: deletes the vod rows (with
  // everything that hangs off them) and commits, then for each member name
  // once removes its media directory, deletes the broker key "vod:<name>"
  // and, once the key is deleted, prints "Vod-b9 Updating - delete
  // vod:<name>". Answers false, removing nothing, when the name or
  // any member of its group was bought (is_tvod_purchased); true when
  // removed. Throws VodNotFoundError when no vod has the name. A database
  // or broker failure before the commit reaches the caller with nothing
  // removed (the pending deletions stay in the session for the caller to
  // roll back). After the commit every member's directory and key removal
  // is still tried when another's fails (process::SpawnError,
  // redis::Error); the first such failure is then thrown.
  static bool removeVodData(const std::string& vod_name);
  // True when `vod_name`, or any member of the group of its first row, was
  // bought (is_tvod_purchased): what makes removeVodData refuse, asked
  // before anything is changed. Throws platform::redis::Error and
  // platform::db::Error.
  static bool purchased(const std::string& vod_name);
  // removeVodData for a caller that asked purchased() itself before it
  // changed anything: removes the vod or its group without asking again,
  // so a purchase landing in between cannot refuse a removal already
  // under way. Throws as removeVodData does.
  static void remove_unbought(const std::string& vod_name);

 private:
  // The removal behind removeVodData and remove_unbought; `ask_members`
  // refuses (false) when another member of the group was bought.
  static bool remove_data(const std::string& vod_name, bool ask_members);
  // Grouped: id_multimedia neither null nor zero.
  bool inGroup() const;
  // The first schedule row joined with a vod row whose name is its
  // "vod_id": for a grouped vod any member's, otherwise this vod's by name.
  std::optional<platform::db::Row> scheduleLookup(const platform::db::Table& schedules) const;
  // Sets `quarantine` and writes it, uncommitted, to this vod's row.
  void stageQuarantine(std::optional<TimePoint> value);
  // stageQuarantine, then commits the session.
  void commitQuarantine(std::optional<TimePoint> value);
  void stageQuarantineNow();
  std::vector<platform::db::Row> fileLocationRows(const platform::db::Table& table) const;
  [[noreturn]] static void failStatusChange(const std::optional<std::string>& name,
                                            const std::string& message);
};

// The encoder type of the JSON writer: default_ answers, for a value the
// writer cannot write itself, the object's attribute mapping.
struct prepareToJson {
  // Columns in table order (date-times as their str() text, `available` as
  // a JSON truth value), then "multimedia", "metadataVod" and "subtitles"
  // as their own attribute mappings (null / empty when not set).
  static Json default_(const Vod& o);
  static Json default_(const Multimedia& o);
  static Json default_(const Subtitle& o);
  static Json default_(const MetadataVod& o);
};

namespace vod {
// Idempotent: loads store_link, broker_setup, functions, metadata,
// multimedia and subtitle, then declares the table.
void load();
}  // namespace vod

// ---- template definitions ----

template <RowTable FileLocation>
std::vector<FileLocation> Vod::file_locations() const {
  std::vector<FileLocation> out;
  for (const auto& row : fileLocationRows(FileLocation::table())) {
    out.push_back(FileLocation::from_row(row));
  }
  return out;
}

template <ScheduleTable Schedule>
std::optional<Schedule> Vod::findSchedule() const {
  auto row = scheduleLookup(Schedule::table());
  if (!row) return std::nullopt;
  return Schedule::from_row(*row);
}

template <ScheduleTable Schedule>
std::optional<bool> Vod::putInQuarantine() {
  auto found = findSchedule<Schedule>();
  if (!found) return false;
  Schedule& schedule = *found;
  if (!detail::is_completed(schedule.status)) return false;
  stageQuarantineNow();
  auto [error, message] = schedule.setStatus(std::string("QUARANTINE"));
  if (error) failStatusChange(name, message);
  return std::nullopt;
}

template <ScheduleTable Schedule>
std::optional<bool> Vod::removeFromQuarantine() {
  auto row = scheduleLookup(Schedule::table());
  if (!row) return false;
  Schedule schedule = Schedule::from_row(*row);
  // Completion fetches the title upstream, with no time-out: the cleared
  // time is committed first so no write lock is held across that call, and
  // put back when the status change fails.
  const std::optional<TimePoint> before = quarantine;
  commitQuarantine(std::nullopt);
  auto [error, message] = schedule.setStatus(std::string("COMPLETED"));
  if (error) {
    commitQuarantine(before);
    failStatusChange(name, message);
  }
  return std::nullopt;
}

template <ScheduleTable Schedule>
void Vod::updateInfo(Schedule& schedule, const std::string& name) {
  auto [error, message] = schedule.setStatus(std::string("COMPLETED"));
  if (error) failStatusChange(name, message);
}

}  // namespace qvn::vod::vod_entities
