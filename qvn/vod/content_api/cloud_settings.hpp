// The content API's vod cloud import, its settings endpoints and its
// artwork gap report: the logic behind APIVodClouds, APISettingsThreads,
// APISettingsGeneric and APIVodsArtworkGaps, as plain functions that the
// resources (and tests) call.
//
// Cloud import: each title is one unit of work in the calling thread's
// media session. Its upstream records are fetched first, outside any write
// transaction; then its schedule, vod rows and "cloud" locations are staged,
// its links made and everything committed at once. A title that fails is
// rolled back and the links it made are removed, so it leaves nothing for a
// later commit of the same request to store. A process killed between the
// first link and the commit leaves links without vod rows; each import
// begins by removing those (remove_orphaned_links).
//
// Settings: every item or member is committed on its own; a failed write is
// rolled back before the next one. A stored value has one text form: a text
// as it is, a boolean as "1" or "0", any other value as str() writes it.
//
// Thread-safety: every function works in the calling thread's media session
// and prints whole lines through the console; nothing is kept between
// calls.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/rest/resource.hpp"
#include "qvn/vod/content_api/tables.hpp"

namespace qvn::vod::content_api {

namespace vod_clouds {

// The cloud link, the web root of the media and that of the artwork.
inline constexpr const char* kCloudRoot = "/home/quorvane/vod-cloud/";
inline constexpr const char* kMediaRoot = "/var/www/vod/";
inline constexpr const char* kImagesRoot = "/var/www/images/";

// The schedule a new cloud title gets (vod_id, title_metadata, "COMPLETED",
// "cloud", end_datetime now), not yet staged; nullopt, after printing
// "- Schedule '<vod_id>' já existe.", when a schedule with that vod name and
// that title is stored. Only reads. Throws platform::db::Error.
std::optional<Schedule> create_schedule(const std::string& title_metadata,
                                        const std::string& vod_id);

// Fetches the upstream record of `vod_id` (and, when its "id_multimedia" is
// neither null nor 0, the records of its group instead), then stages each
// record's vod rows and its "cloud" location in the open write transaction.
// Commits nothing. On failure prints "Error on APIVodClouds
// get_data_from_cloud" and the error's text, and throws std::runtime_error
// "Error on APIVodClouds get_data_from_cloud. <text>"; what it staged stays
// pending for the caller to roll back.
void get_data_from_cloud(const std::string& vod_id);

// The media link "/var/www/vod/<name>" and the artwork links
// "/var/www/images/<name>_{poster.jpg,thumbnail.png,banner.jpg}", pointing
// into "/home/quorvane/vod-cloud/<name>" (all under the path root). An entry
// already at a link's path stays and counts as made; targets are not
// examined. Appends every link it creates to `made`. Throws
// std::runtime_error "Error creating symbolic link: <text>" for the media
// link (a name that is not one plain path component included) and "Error
// creating symbolic link for <artwork file>: <text>" for an artwork link;
// later links are not attempted.
void create_symbolic_link(const std::string& vod_id, std::vector<std::filesystem::path>& made);

// Where an import records the names it is about to link.
inline constexpr const char* kPendingLinksDir = "/var/db/vod/cloud-links";

// The names an import is about to link, in a file of kPendingLinksDir from
// before its first link until after its commit, or until the links it made
// are removed. A process killed in between leaves the file behind, and
// remove_orphaned_links() finds the links that no vod row stands behind.
// Records are written only inside the write transaction.
class PendingLinks {
 public:
  PendingLinks() = default;
  ~PendingLinks();  // done()
  PendingLinks(const PendingLinks&) = delete;
  PendingLinks& operator=(const PendingLinks&) = delete;

  // Writes the record. Throws std::system_error naming kPendingLinksDir.
  void record(const std::vector<std::string>& names);
  // Removes the record, if one was written.
  void done() noexcept;

 private:
  std::filesystem::path path_;
};

// Links the first vod named `vod_id`, or every vod of its group (group id
// set and not 0) under each one's name, recording the names in `pending`
// first, then commits the session. Throws std::runtime_error with an empty
// text when no vod has the name, and what the record, the links or the
// commit throw.
void set_vod_cloud_data(const std::string& vod_id, std::vector<std::filesystem::path>& made,
                        PendingLinks& pending);

// For every record an import left behind, removes the links of each name
// that has no vod row (only links that still point into the cloud tree as
// the import made them), then the record. Runs in the write transaction of
// the calling thread's media session and commits nothing else; when the
// records are empty, takes no lock. A failure leaves the records for the
// next call; nothing is printed.
void remove_orphaned_links() noexcept;

// Imports one element of the list ({"title_metadata": text, "vod_id": text,
// ...}). Never throws: a failure prints "Error on APIVodClouds for
// <element>" and its text, rolls the session back and removes the links it
// made. Answers whether the title was imported.
bool import_title(const Json& element);

// The POST: `schedules` is the request argument (text or null). The text is
// read by the safe literal reader and walked element by element; answers
// null with 200 whatever happened to the titles, or, when the list cannot be
// read or walked, prints "Error on APIVodClouds" and the error's text and
// answers the 400 pair. The process's stop ends it between two titles:
// the stop's text is printed and answered as the 503 pair.
platform::rest::Response import_titles(const Json& schedules);

}  // namespace vod_clouds

namespace settings_api {

// The whole-number conversion of a posted value: integers as they are,
// booleans 1 and 0, fractions cut toward zero, decimal texts with an
// optional sign and blanks around. Throws platform::pytext::ValueError for a
// text that does not convert, pytext::TypeError for null, lists and
// mappings.
long long whole_number(const Json& value);

// The text a value is stored as: a text unchanged, true "1", false "0",
// any other value as str() writes it (8 -> "8", 7.9 -> "7.9").
std::string stored_text(const Json& value);

// The setting's flag: its stored value read as a whole number, not 0. Throws
// like whole_number (a null value or the text "true" included).
bool flag_of(const Setting& setting);

// GET of the download-thread settings: the row of `key` ({"key", "value"};
// 404 "Setting not found"), or every row when `key` is null or empty.
platform::rest::Response threads_get(const std::optional<std::string>& key);

// POST of the download-thread settings: `settings` is the request argument
// (text or null), a literal list of {"key": text, "value": 1..100}. A write
// that the database refused as a whole ends it with the 400 pair of
// SQLite's text, like a failing insert.
platform::rest::Response threads_post(const Json& settings);

// GET of one flag by the query parameter `key`.
platform::rest::Response flag_get(const std::optional<std::string>& key);

// PATCH of existing settings from `body` (the request body parsed as JSON,
// nullopt when it is not JSON).
platform::rest::Response flags_patch(const std::optional<Json>& body);

}  // namespace settings_api

namespace artwork {

// The artwork directory handed to the gap finder.
inline constexpr const char* kImagesDir = "/var/www/images";

// The vod names of every "COMPLETED" schedule, in stored order.
std::vector<std::string> completed_vod_names();

// {"missing": [names]} for the completed schedules (the gap finder's
// answer, unchanged). Throws what the query, the upstream request or the
// listing throws, and std::logic_error when the artwork gap module is not
// loaded.
Json gaps();

}  // namespace artwork

}  // namespace qvn::vod::content_api
