// The schedule endpoints' logic: listing and paging, creation from a
// literal list, bulk re-wait and removal, clean-up by status, one schedule
// by vod name, the count, the download queue and the weekly download
// window. The resources (APISchedules, APISchedulesCleanup, APISchedule,
// APISchedulesCount, APISchedulesQueue, APISchedulesConfigurations) are
// thin adapters over these functions.
//
// Every function works in the calling thread's media session and prints
// its per-item lines through platform::console. No function holds a write
// transaction across an outbound call.
//
// Thread-safety: each call uses only the calling thread's session.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "qvn/vod/content_api/shared_builds.hpp"
#include "qvn/vod/content_api/tables.hpp"
#include "qvn/vod/upstream_urls.hpp"

namespace qvn::vod::content_api::schedules {

// [start, end) of a page over a list of `size` rows, cut as a slice
// rows[offset : offset + limit] (limit absent: to the end): a negative
// position counts back from the end once, then clamps to [0, size]; end
// never precedes start.
std::pair<long long, long long> slice(long long size, long long offset,
                                      std::optional<long long> limit);

// The list rows of GET /schedules: every schedule with the id_multimedia of
// each vod of its name (left outer join; null without one), optionally only
// those whose status equals `status` upper-cased, in database order, cut by
// `offset` and `limit` (decimal texts of any size, int() rules; absent: 0
// and no limit). Only the rows of the page are rendered. Throws on a bad
// number (pytext::ValueError) or a database failure.
Json list(const std::optional<std::string>& offset, const std::optional<std::string>& limit,
          const std::optional<std::string>& status);

// The same page as the answer's text, as the server encodes a JSON answer
// (compact, ending with a line end), each row written as it is read: no
// tree of the rows is held. A page that may pass a thousand rows is built
// as a shared text (shared_builds.hpp): requests for the same page share
// one build, which claims its room in the answer budget and throws
// platform::rest::Overloaded when none comes in time.
Text list_text(const std::optional<std::string>& offset, const std::optional<std::string>& limit,
               const std::optional<std::string>& status);

// Reads `schedules` (literal-list text) into what the bulk operations walk:
// a list as it is, a text as its characters, a mapping as its keys.
// Throws pytext::ValueError for null or a text that is no literal, and
// pytext::TypeError for a literal that cannot be walked (number, boolean,
// null).
Json walkable(const std::optional<std::string>& schedules);

// What a creation wrote: the elements whose schedule was stored (created,
// or re-typed and re-waited), and SQLite's text of the first element that
// the database as a whole refused (platform::db::Error::refused()).
struct Creation {
  std::size_t stored = 0;
  std::optional<std::string> refusal;
};

// Creates a WAITING schedule per element (a mapping with `vod_id` and
// `title_metadata`), or, for an existing pair and a type other than
// "cloud" and "local", re-types it and re-waits it. Each element commits on
// its own and prints its lines; throws (after rolling back) what ends the
// request: an element that is no mapping or has no `vod_id`, and
// platform::signals::Stopped when the process's stop comes before an
// element (the elements before it stay committed).
Creation create(const Json& elements, const std::string& download_type);

// PUT /schedules: re-waits the first FAILED schedule of each element's
// vod_id; prints a line per element that fails or has none. Throws
// platform::signals::Stopped as create() does.
void rewait(const Json& elements);

// DELETE /schedules: deletes the first WAITING, DOWNLOADING or FAILED
// schedule of each element's vod_id, then removes that vod's data; prints a
// line per element that fails. Throws platform::signals::Stopped as
// create() does.
void remove(const Json& elements);

// DELETE /schedules/cleanup: (HTTP code, body) of the clean-up of every
// schedule whose status is `status` upper-cased ("FAILED" when absent). The
// process's stop ends it between two schedules, answered as the 503 pair
// of its text.
std::pair<int, Json> cleanup(const std::optional<std::string>& status);

// The first schedule whose vod_id is `vod_name`.
std::optional<Schedule> by_name(const std::string& vod_name);

// PATCH /schedule/<vod_name> after its body was read: the status step and
// the alert step, each printing its failure; the schedule as they left it.
std::optional<Schedule> patch(const std::string& vod_name, const std::optional<std::string>& status,
                              const std::optional<std::string>& alert_message);

// DELETE /schedule/<vod_name>: deletes the schedule of that name or, when
// there is none, the first schedule carrying the title of the vod's
// upstream record (metadata.portugueseTitle, fetched through `vod_config`).
// 200 when one was deleted, 404 when none matched. Throws on a failure
// (upstream unreachable, no JSON, no title, database).
int remove_one(const std::string& vod_name, const engine_settings::VOD& vod_config);

// The number of schedules.
long long count();

// The download worker's next schedule: the first WAITING, else the first
// DOWNLOADING, else the first FAILED one that started before 00:00 UTC
// today.
std::optional<Schedule> next_in_queue();

// GET /schedules/configurations: weekday list, start_time, finish_time and
// serverHour.
Json window();

// POST /schedules/configurations: replaces the window in one transaction
// with one row per comma-separated piece of `weekday` (nothing trimmed)
// and the two "%H:%M" times. Throws, leaving the old window, for a value
// that is not text, a time that does not match or a database failure.
void replace_window(const Json& weekday, const Json& start_time, const Json& finish_time);

}  // namespace qvn::vod::content_api::schedules
