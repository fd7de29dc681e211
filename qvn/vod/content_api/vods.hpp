// The vod catalogue of the content API: the catalogue list (one entry per
// multimedia group, with title and selling flag, sorted and paged), its
// count, the members of a group, one vod's broker record, and the removal
// of one vod or, through a worker, of a list of vods.
//
// Removals go through the node's own API: a single deletion first sends
// DELETE <api>/schedule/<name>, and a bulk deletion sends DELETE
// <api>/vod/<name> for each name in turn, each name one percent-encoded
// path segment, on a connection of its own that is closed afterwards.
// Those answers are never read.
//
// Thread-safety: every function may run on any thread; each works in the
// calling thread's database session. A single deletion holds no database
// transaction while it waits on the node's own API.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/rest/resource.hpp"

namespace qvn::vod::content_api::vods {

using platform::rest::Json;
using platform::rest::Response;

// An answer's text, shared by every request it answers.
using Text = std::shared_ptr<const std::string>;

// The catalogue list's answer text, as the server sends a JSON answer
// (compact, ending with a line end): the vods in table order, each
// ungrouped vod and the first vod of each group, as arrayMinimal() plus
// "metadata": {"portugueseTitle", "selling"}, sorted by title (code point order,
// stable) and cut to [offset, offset + limit) with slice rules, bounds being
// whole numbers of any size; an absent offset is 0, an absent limit the end. Vods and titles come
// from one read snapshot. Throws (the resource answers 404 with the text): the broker key
// "vods:minimal" absent or not a JSON array of objects with "name", a
// metadata row whose id_vod is no integer, a listed vod without metadata
// row, an offset or limit that is no whole number, a null title among two
// or more entries, and database or broker failures; a broker failure is
// reported before any other.
//
// A page costs its own entries: it is cut from the kept order of the
// catalogue (catalogue_order.hpp), which is read again only once the media
// database changed, so the page's snapshot always holds that order; only
// the page's rows are read whole. "vods:minimal" is fetched for every page
// in pieces, one fetch serving the pages that wait for it, and decoded only
// when its text changed. At most a few builds run at once; a call beyond
// waits its turn, and calls with the same arguments that arrive while a
// build still waits for its turn take that build's answer (or failure): its
// reads all start after they arrived. A thread with its own writes pending
// reads the order itself, with them. Each page row is written to the
// answer's text as it is read: neither the rows nor a tree of the answer
// are held. A build claims its room in the answer budget first and holds it
// until the text is let go; one that finds no turn or no room before the
// request's deadline throws platform::rest::Overloaded. Built in
// vod_listing.cpp.
Text catalogue(const std::optional<std::string>& offset, const std::optional<std::string>& limit);

// The number of entries of the catalogue list before paging (vods only),
// counted by the database. Throws platform::db::Error, also for a group
// value stored as a text that is no whole number.
long long catalogue_count();

// [{"name": ...}] of the vods whose id_multimedia equals `id_multimedia`
// (compared as the database compares a text with an integer column), in
// table order.
Json multimedia_members(const std::string& id_multimedia);

// The JSON value stored under "vod:<name>" with 200, or [] with 404 when
// the key is absent or empty. Throws for a broker failure or a stored text
// that is not JSON.
Response read_vod(const std::string& vod_name);

// Sends DELETE <api>/schedule/<name> (answer unread). Throws
// platform::http::Error.
void delete_schedule_of(const std::string& vod_name);

// Answers 403 at once, changing nothing, when the vod (or a member of its
// group) was bought; otherwise deletes the vod's schedule through the
// node's own API, then the vod (or its group) with removeVodData, and
// answers the status pair: 200 deleted, 403 bought meanwhile, 404 not
// stored, 500 for a JSON decoding, HTTP status, time-out or other client
// error, 503 (body status "500") when the node's own API cannot be
// reached. A stored name that is not one plain path component has its rows
// removed like any other; its media directory is left alone. Database and
// broker failures are thrown.
Response delete_vod(const std::string& vod_name);

// The bulk deletion request: `body` is decoded as JSON whatever its
// declared type and must be an array of objects whose "vod_id" is a text.
// 404 for an empty array, 409 while a bulk job holds the bulk-job lock,
// 200 once a worker runs process_vod_delete on the names (duplicates
// kept), 400 with the error text for any other failure; the lock is taken
// only after the body was checked, and given back when the worker cannot
// start.
Response bulk_delete(const std::string& body);

// The bulk deletion worker: DELETE <api>/vod/<name> for each name in
// order, then the rebase notice. A failed request ends the run (later
// names are not sent, no notice) and its text is printed; so does the
// process's stop, between two names. Never throws.
void process_vod_delete(const std::vector<std::string>& vods);

}  // namespace qvn::vod::content_api::vods
