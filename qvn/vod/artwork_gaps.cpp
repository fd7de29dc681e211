/*
 * Finds which of the requested vods lack artwork on disk. The upstream minimal list gives, for
 * each name, the image kinds it has (banner, poster, thumbnail). A directory listing gives, for
 * each name before the last '_' of a file, the kinds of its non-empty images. get_missing reports
 * every requested name that has no local files or lacks a required kind. load must succeed before
 * any method runs, since the shared VOD settings and client are static and set only there;
 * reset_for_tests clears both under the same mutex.
 */
#include "qvn/vod/artwork_gaps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "platform/paths.hpp"
#include "platform/pytext.hpp"
#include "qvn/vod/outbound.hpp"

namespace qvn::vod::artwork_gaps {

namespace console = platform::console;
namespace http = platform::http;

// Shared by every VodClientAPI; null until load() succeeds, and null again after reset_for_tests.
std::shared_ptr<const engine_settings::VOD> VodClientAPI::vodConfig;
std::shared_ptr<const VodClientAPI> VodsArtworkGaps::vod_client;

namespace {

// Makes load and reset_for_tests set or clear the two statics together, never one without the
// other.
std::mutex load_mu;

using NameIndex = std::unordered_map<std::string_view, std::size_t>;

// The kinds of `name`, entered at the end of `mapping` when first seen.
// The index keeps the view: `name` must outlive it.
std::vector<std::string>& kinds_of(KindMapping& mapping, NameIndex& index, std::string_view name) {
  // Only a new name gets the next slot, so a repeated name keeps its first place and gathers its
  // kinds: names "a", "b", "a" give the mapping order a, b with the index {a: 0, b: 1}.
  auto [it, inserted] = index.try_emplace(name, mapping.size());
  if (inserted) mapping.emplace_back(std::string(name), std::vector<std::string>{});
  return mapping[it->second].second;
}

}  // namespace

Json VodClientAPI::minimal() const {
  // Reads vodConfig, which is null until load() has run.
  const std::string url = vodConfig->getUrlMinimalUcat(std::string("0"), std::nullopt);
  http::Response response;
  try {
    response = outbound::upstream_get(url);
  } catch (const http::Error& e) {
    if (e.kind() == http::ErrorKind::Timeout) {
      console::error("Timeout error in VodClientAPI.minimal");
    } else {
      console::error(std::string("Error on scheduling vods in VodClientAPI.minimal: ") + e.what());
    }
    // The error is logged and rethrown unchanged, so callers still see the http::Error and its
    // kind.
    throw;
  }
  return response.json();
}

KindMapping VodsArtworkGaps::recognize_required_images() const {
  const Json list = vod_client->minimal();
  KindMapping mapping;
  // An empty list, object or text iterates as nothing.
  if ((list.is_object() || list.is_string()) && platform::pytext::truthy(list) == false)
    return mapping;
  // A non-empty object or text, a number or null is refused with its type name, not read as
  // entries.
  if (!list.is_array())
    throw std::invalid_argument(std::string("the upstream minimal list is not a list but ") +
                                platform::pytext::type_name(list));
  NameIndex index;
  index.reserve(list.size());
  mapping.reserve(list.size());
  // A deque keeps each appended string where it is, so the views the index holds into it stay
  // valid for the whole loop; a vector could move them when it grows.
  std::deque<std::string> shown_names;  // names that are not text, as printed
  for (const auto& entry : list) {
    if (!entry.is_object())
      throw std::invalid_argument("an upstream minimal entry is not an object");
    // All four keys are checked first, so an entry lacking any of them is refused with that key
    // named.
    for (const char* key : {"name", "have_banner", "have_poster", "have_thumbnail"}) {
      if (!entry.contains(key))
        throw std::invalid_argument(std::string("an upstream minimal entry has no '") + key + "'");
    }
    const Json& name = entry.at("name");
    const bool banner = platform::pytext::truthy(entry.at("have_banner"));
    const bool poster = platform::pytext::truthy(entry.at("have_poster"));
    const bool thumbnail = platform::pytext::truthy(entry.at("have_thumbnail"));
    auto& kinds =
        kinds_of(mapping, index,
                 name.is_string() ? std::string_view(name.get_ref<const std::string&>())
                                  : shown_names.emplace_back(platform::pytext::str(name)));
    // The bools add as 0 or 1, so the reserve grows by exactly the number of kinds present.
    kinds.reserve(kinds.size() + banner + poster + thumbnail);
    if (banner) kinds.push_back("banner.jpg");
    if (poster) kinds.push_back("poster.jpg");
    if (thumbnail) kinds.push_back("thumbnail.png");
  }
  return mapping;
}

std::vector<ListingRecord> VodsArtworkGaps::process_ls_output(const std::string& from_dir) const {
  std::vector<ListingRecord> records;
  // The deleter closes the directory on every way out, including an exception from push_back.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(
      ::opendir(platform::paths::resolve(from_dir).c_str()), &::closedir);
  // A directory that cannot be opened gives an empty listing, not an error, so every local image
  // counts as absent.
  if (!listing) return records;
  // Each entry is looked up in the directory already open, not walked to
  // again from the root: the directory holds hundreds of thousands.
  const int dir = ::dirfd(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    if (entry->d_name[0] == '.') continue;  // hidden, "." and ".." alike
    struct stat st {};
    // The entry's own size: a link counts by the path it holds.
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    records.push_back({entry->d_name, static_cast<std::uintmax_t>(st.st_size)});
  }
  // Sorting puts a vod's files side by side, which lets local_images skip most index lookups.
  std::sort(records.begin(), records.end(),
            [](const ListingRecord& a, const ListingRecord& b) { return a.name < b.name; });
  return records;
}

bool VodsArtworkGaps::_is_image(const ListingRecord& file) {
  // Only these two endings count: "x.jpeg" and "x.JPG" are not images.
  return file.name.ends_with(".jpg") || file.name.ends_with(".png");
}

namespace {

// The local mapping with its index by name, whose views point into the
// listing kept beside it.
struct LocalImages {
  std::vector<ListingRecord> records;
  KindMapping mapping;
  NameIndex index;
};

LocalImages local_images(const VodsArtworkGaps& finder, const std::string& from_dir) {
  // The index and last_name are views into the names in records, which never change after this
  // point; a LocalImages must be moved, not copied, to keep those views valid.
  LocalImages local{finder.process_ls_output(from_dir), {}, {}};
  local.index.reserve(local.records.size());
  std::string_view last_name;
  std::size_t last = 0;
  for (const auto& record : local.records) {
    if (!VodsArtworkGaps::_is_image(record)) continue;
    // The last '_' splits name from kind: "my_show_poster.jpg" gives the name "my_show" and the
    // kind "poster.jpg".
    const std::size_t cut = record.name.rfind('_');
    if (cut == std::string::npos) {
      console::warning("Skipping artwork file without '_' in its name: " + record.name);
      continue;
    }
    const std::string_view name = std::string_view(record.name).substr(0, cut);
    // Sorted by name, a vod's files mostly follow each other: those need
    // no lookup.
    if (local.mapping.empty() || name != last_name) {
      // A name is entered even when all its files are empty, so it counts as present with no kinds
      // and is then reported only for the kinds it lacks.
      auto [it, inserted] = local.index.try_emplace(name, local.mapping.size());
      if (inserted) local.mapping.emplace_back(std::string(name), std::vector<std::string>{});
      last_name = name;
      last = it->second;
    }
    // A zero-byte file does not count as a kind.
    if (record.size == 0) continue;
    auto& kinds = local.mapping[last].second;
    if (kinds.empty()) kinds.reserve(3);  // a vod's banner, poster and thumbnail, at once
    kinds.push_back(record.name.substr(cut + 1));
  }
  console::line(dict_text(local.mapping));
  return local;
}

}  // namespace

KindMapping VodsArtworkGaps::recognize_local_images(const std::string& from_dir) const {
  // Only the mapping is returned; the listing and the index are dropped with it.
  return local_images(*this, from_dir).mapping;
}

Json VodsArtworkGaps::get_missing(const std::string& from_dir,
                                  const std::vector<std::string>& schedules) const {
  // Names are unique in the mapping: each is reported once at most.
  const KindMapping required = recognize_required_images();
  // Catalogues and schedule lists run to 100,000 titles: a set, not a scan.
  std::unordered_set<std::string_view> asked;
  asked.reserve(schedules.size());
  // The views point into `schedules`, which outlives this call; repeated names collapse into one.
  asked.insert(schedules.begin(), schedules.end());
  const LocalImages local = local_images(*this, from_dir);

  Json missing = Json::array();
  for (const auto& [name, kinds] : required) {
    // Only names that are both upstream and asked for are checked: an asked name that upstream
    // lacks is never reported.
    if (!asked.count(name)) continue;
    const auto found = local.index.find(name);
    // A name with no local files at all is reported, even if upstream lists no kinds for it.
    bool report = found == local.index.end();
    if (!report) {
      const auto& present = local.mapping[found->second].second;
      for (const auto& kind : kinds) {
        if (std::find(present.begin(), present.end(), kind) == present.end()) {
          report = true;
          break;
        }
      }
    }
    // Names are reported in the order of the upstream list.
    if (report) missing.push_back(name);
  }
  return Json{{"missing", std::move(missing)}};
}

std::string dict_text(const KindMapping& mapping) {
  // Writes the mapping as a dict's text, each name and kind written by text_repr; an empty mapping
  // gives "{}".
  std::string out = "{";
  bool first = true;
  for (const auto& [name, kinds] : mapping) {
    if (!first) out += ", ";
    first = false;
    out += platform::pytext::text_repr(name) + ": [";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (i) out += ", ";
      out += platform::pytext::text_repr(kinds[i]);
    }
    out += "]";
  }
  return out + "}";
}

void load() {
  // The engine settings are loaded on every call, outside the lock.
  engine_settings::load();
  std::lock_guard lock(load_mu);
  // Once both are set, later calls return at once and keep the same objects.
  if (VodClientAPI::vodConfig && VodsArtworkGaps::vod_client) return;
  std::shared_ptr<const engine_settings::VOD> vod;
  try {
    vod = std::make_shared<const engine_settings::VOD>();
  } catch (const std::exception& e) {
    // The failure is rethrown with the resolved vod.json path in front, and nothing is stored, so
    // a later call tries again.
    throw std::runtime_error(
        platform::paths::resolve(engine_settings::path() + "/vod.json").string() + ": " + e.what());
  }
  VodClientAPI::vodConfig = std::move(vod);
  VodsArtworkGaps::vod_client = std::make_shared<const VodClientAPI>();
}

void reset_for_tests() {
  std::lock_guard lock(load_mu);
  VodClientAPI::vodConfig.reset();
  VodsArtworkGaps::vod_client.reset();
}

}  // namespace qvn::vod::artwork_gaps
