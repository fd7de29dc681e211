// The downloadable-title list (`APIFiles`), its count (`APIFilesCount`),
// the file-location listing (`APIFileLocation`) and the bulk scheduling of
// every available title (`APIScheduleAll`), as plain functions; the
// resources in resources.hpp are thin adapters over them.
//
// The title list is built from the upstream minimal list and availables
// list: media files of one multimedia group count as one title, titles
// without poster or thumbnail upstream or not available upstream are left
// out, and the list is sorted by title (code point order, stable). The
// first APIFiles request builds it once into the title-list store; later
// requests read the stored list and work out statuses for their page only.
// The list is read from upstream element by element and kept as the
// entries' encoded texts: a tree of the whole list would take many times
// its size.
//
// Thread-safety: every function may run on any thread. The store holds one
// immutable list, swapped in whole; readers get a shared handle to it.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/workers.hpp"
#include "qvn/vod/content_api/shared_builds.hpp"

namespace qvn::platform::db {
class Database;
class Session;
}  // namespace qvn::platform::db

namespace qvn::vod::content_api::files {

using Json = nlohmann::ordered_json;

// One entry of the title list as built (without `status`).
struct Title {
  std::string text;     // the entry as answers encode it (compact JSON)
  std::string name;     // `name` as text: the schedules' vod_id and the broker key's suffix
  bool status = false;  // the entry holds a `status` member of its own
};
using Titles = std::vector<Title>;
using List = std::shared_ptr<const Titles>;

// The host's title-list store: the item "data" is the list as built, never
// changed once stored.
class TitleListStore {
 public:
  // The stored list, or null while none is stored.
  List data() const;
  // Stores `list` whole; the last store wins.
  void set_data(List list);

 private:
  mutable std::mutex mutex_;
  List data_;
};

// The store APIFiles uses; null until the host attaches one (APIFiles then
// answers 500). Attaching null detaches it.
std::shared_ptr<TitleListStore> cache();
void set_cache(std::shared_ptr<TitleListStore> store);

// Groups the minimal list (an array of entries; changed in place and
// returned): an entry with null `id_multimedia` gets `numberMedia` 1 and
// stays in place; each group becomes its last member with `numberMedia`
// (member count) and `size` (sum of the members' sizes), after every
// single-file entry, in the order the groups first appeared. Throws
// std::out_of_range "'<key>'" for a missing key and std::invalid_argument
// for an unhashable group id or sizes that are not numbers.
Json groupByMedia(Json vods);

// Fetches the minimal list and the availables list (a new upstream client),
// groups the minimal list, keeps the entries whose `have_poster` and
// `have_thumbnail` are truthy and whose `name` is available, and sorts them
// by `titleMetadata`. Either answer with a status other than 200, or not a
// JSON array, throws std::runtime_error "Response Ucatalog: <body as JSON
// text>". Throws the HTTP client's, the JSON reader's and groupByMedia's
// errors; std::invalid_argument for titles that cannot be compared. When
// several members are faulty, the first step that reads one fails, in the
// order: the minimal list's text, grouping, group sizes, artwork, the
// availables list, names, titles.
Titles build_titles();

// build_titles as a JSON array of its entries.
Json get_vod_list();

// The page [offset, offset+limit) of `vods` (texts converted as whole
// numbers of any size, offset first; negatives count from the end;
// clipped), each entry copied with its `status`. Throws pytext::ValueError
// for a bound that is not a whole number, and what getVodsStatus throws.
Json get_global_vod_data(const Json& vods, const std::optional<std::string>& param_offset = {},
                         const std::optional<std::string>& param_limit = {});

// Copies of the entries of [first, last) of `vods`, each followed by its
// `status`: "In Schedule" when the last schedule row of its name is not
// "COMPLETED", else "Downloaded" when the broker key "vod:<name>" exists,
// else "Available". One schedules query and one pipelined broker round trip
// for the entries that need the broker. Throws platform::db::Error,
// platform::redis::Error, std::out_of_range "'name'".
Json getVodsStatus(const Json& vods, std::size_t first, std::size_t last);
inline Json getVodsStatus(const Json& vods) { return getVodsStatus(vods, 0, vods.size()); }

// get_global_vod_data of a stored list, as the answer's JSON text (compact,
// as answers are encoded; no final line break). Throws as
// get_global_vod_data does.
std::string page_text(const Titles& titles, const std::optional<std::string>& param_offset,
                      const std::optional<std::string>& param_limit);

// The answer's text of page_text (ending with a line end, as the server
// ends a JSON answer) of the stored `list`. A page of more than a thousand
// titles is built as a shared text (shared_builds.hpp): requests for the
// same page share one build, which claims its room in the answer budget
// and throws platform::rest::Overloaded when none comes in time.
Text page_answer(const List& list, const std::optional<std::string>& param_offset,
                 const std::optional<std::string>& param_limit);

// APIFiles.get's list: the stored one, or, when the store has none, one
// built by get_vod_list, stored, then counted in "files-count" (a failing
// count write leaves it stored). One build runs at a time: a request that
// finds no list while another builds it waits for that build and takes the
// list it stored or its failure; one that waits past its request's
// deadline throws platform::rest::Overloaded. Throws
// std::logic_error without a store, and what the build and the broker
// throw.
List stored_list();

// APIFilesCount.get: the whole number stored under "files-count". When the
// key is absent while the store holds a list (the broker lost its keys),
// the key is written again with that list's count, which is answered.
// Throws std::invalid_argument when the key is absent and no list is
// stored, pytext::ValueError when it is not a whole number,
// platform::redis::Error.
long long files_count();

// APIFileLocation.get: the JSON text (compact, as answers are encoded) of
// [{"vod_id", "name", "location"}] for every file_location row joined to
// its vod, only those of `location` when it is a non-empty text; database
// order. Built as the rows are read, without a JSON tree of them. Throws
// platform::db::Error.
std::string file_locations(const std::optional<std::string>& location);

// The same listing as the answer's text (ending with a line end, as the
// server ends a JSON answer), built as a shared text (shared_builds.hpp):
// requests with the same filter share one build, which claims its room in
// the answer budget and throws platform::rest::Overloaded when none comes
// in time.
Text file_locations_text(const std::optional<std::string>& location);

// The entries of the freshly built list whose status contains "Available",
// each with its `status`.
Json get_available_vod_list();

// The outcome of a bulk scheduling request, before it is answered.
enum class Scheduling { Started, NothingAvailable, Busy };

// APIScheduleAll.post after the list is built: takes the bulk-job lock
// without waiting and starts the worker with it, or answers why not. Throws
// std::system_error when the worker cannot start (the lock is free again by
// then) and platform::db::Error when `engine` is not bound.
Scheduling schedule_all(const Json& available, const std::optional<std::string>& location,
                        platform::db::Database& engine);

// The worker body: one query of every scheduled name, a WAITING row for each
// entry whose name is neither scheduled nor earlier in `vods` (else the line
// "Movie <name> already scheduled. Skipping."), one bulk insert and commit
// ("Movies have been scheduled successfully!"). A failure rolls back and
// prints "Error scheduling movies: <text>". `token` is released when the
// worker ends, however it ends (a session that cannot be opened included).
void process_vods(platform::db::Database& engine, const Json& vods,
                  const std::optional<std::string>& location,
                  platform::workers::JobLock::Token token);

// The same loop in the caller's session with download type "local"; takes no
// lock. Nothing in the node calls it.
void process_storage_location(const Json& vods, platform::db::Session& thread_session);

// The registry bulk scheduling starts its workers in (the process-wide one
// unless replaced); tests hold or fail worker starts through it. Null
// restores the process-wide registry.
void set_worker_registry(platform::workers::Registry* registry);

}  // namespace qvn::vod::content_api::files
