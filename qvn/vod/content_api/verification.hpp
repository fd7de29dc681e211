// The checks that keep the local catalogue in step with upstream: the
// update-time check, the quarantine actions, the quarantine processing and
// the availability check. Each is a plain function the resources of
// /vods/verify/* and /vods/quarantine/* call; a function answers the value
// of a full run or throws, and the resource turns a throw into the 500 pair.
//
// Every check looks a vod's schedule up group-aware (Vod::findSchedule): for
// a vod of a multimedia group it may be another member's schedule.
//
// No check holds a write transaction across an outbound call: each change
// is committed before the next request to upstream or to the message
// service.
//
// Each check reads the vod rows and the upstream list as it goes into small
// indexes (names, ids, the compared fields), never every vod or the whole
// list at once.
//
// Thread-safety: every function works in the calling thread's media
// session and keeps no state; checks may run concurrently (the database
// orders their writes). The resources run each route's check one at a time
// (platform::rest::SerialRuns): requests that arrive during a run share the
// next run of their route and arguments, with the effects of one run.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qvn::vod::content_api::verification {

using Json = nlohmann::ordered_json;

// The update-time check. Prints "Start Verify update_at of Vods" and
// "Verifying update_at of Vods - Calling Ucat", reads the upstream minimal
// list (200 required), compares each vod's `updated_at` with its entry's
// "updated_at_vod" to the microsecond, POSTs the names of the changed vods
// whose schedule is COMPLETED or QUARANTINE to the quarantine endpoint
// (201 required, also for an empty list), commits, and sends the rebase
// notice when any vod changed. Changes no row. Answers 200; throws on any
// failure but a vod missing upstream (which is printed).
int verify_update_at();

// The quarantine actions. `start` "1" examines every vod, otherwise the
// vods with a quarantine time; `end` "1" makes "waiting" a release. Reads
// the upstream quarantine list (200 required) and applies each vod's
// action ("quarantine", "waiting", "cancel", "updateinfo", compared
// lower-cased). A release commits availability, the cleared quarantine
// time and the COMPLETED status at once. Ends with a commit and the rebase
// notice and answers 200, or answers false at once (no notice) when a
// "cancel" meets a vod without schedule. Throws on a failure; what was
// committed before it stays.
Json verify_quarantine_actions(const std::optional<std::string>& start,
                               const std::optional<std::string>& end);

// The quarantine processing: every vod whose quarantine time is not later
// than now (clock seam) and that has a schedule loses its media directory
// (see remove_media) and goes back to WAITING through setStatus; its
// quarantine time is then cleared and committed. A vod without schedule
// keeps its media and its quarantine time ("VOD does not exist in the
// schedule: <name>"); a failing setStatus prints its message and keeps the
// quarantine time. Ends with a commit and the rebase notice; answers 200.
// Throws on a database or notice failure.
int process_quarantine();

// Removes the media directory "/var/www/vod/<vod name>" (under the path
// root) with everything in it, in-process. Only a real directory that is a
// direct child of the web root is removed: a missing entry, a plain file,
// a symbolic link, or a name that is not one plain path component removes
// nothing. Symbolic links inside are removed as links, never followed.
// Goes on past entries it cannot remove; answers one text per failure
// ("<canonical path>: <reason>"), empty when everything went.
std::vector<std::string> remove_media(const std::string& vod_name);

// The availability check: reads the upstream availables list, which must
// answer 200 with a JSON array (else throws the "Response Ucatalog: " text
// or the JSON reader's error, having changed nothing and sent nothing);
// each local vod whose name is an element of it is made available exactly
// when its schedule is COMPLETED (setAvailable, which commits and acts on
// the whole group); a vod without schedule is left alone; a failure for one
// vod is logged as "Error: <text>". Sends the rebase notice and answers 200.
int verify_available();

// Requests of the four routes waiting for a run or being served now.
std::size_t requests_in_runs();

}  // namespace qvn::vod::content_api::verification
