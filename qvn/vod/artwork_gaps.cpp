#include "qvn/vod/artwork_gaps.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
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

std::shared_ptr<const engine_settings::VOD> VodClientAPI::vodConfig;
std::shared_ptr<const VodClientAPI> VodsArtworkGaps::vod_client;

namespace {

std::mutex load_mu;

std::vector<std::string>& kinds_of(KindMapping& mapping,
                                   std::unordered_map<std::string, std::size_t>& index,
                                   const std::string& name) {
  auto [it, inserted] = index.emplace(name, mapping.size());
  if (inserted) mapping.emplace_back(name, std::vector<std::string>{});
  return mapping[it->second].second;
}

}  // namespace

Json VodClientAPI::minimal() const {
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
  if (!list.is_array())
    throw std::invalid_argument(std::string("the upstream minimal list is not a list but ") +
                                platform::pytext::type_name(list));
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& entry : list) {
    if (!entry.is_object())
      throw std::invalid_argument("an upstream minimal entry is not an object");
    for (const char* key : {"name", "have_banner", "have_poster", "have_thumbnail"}) {
      if (!entry.contains(key))
        throw std::invalid_argument(std::string("an upstream minimal entry has no '") + key + "'");
    }
    const Json& name = entry.at("name");
    auto& kinds = kinds_of(
        mapping, index, name.is_string() ? name.get<std::string>() : platform::pytext::str(name));
    if (platform::pytext::truthy(entry.at("have_banner"))) kinds.push_back("banner.jpg");
    if (platform::pytext::truthy(entry.at("have_poster"))) kinds.push_back("poster.jpg");
    if (platform::pytext::truthy(entry.at("have_thumbnail"))) kinds.push_back("thumbnail.png");
  }
  return mapping;
}

std::vector<ListingRecord> VodsArtworkGaps::process_ls_output(const std::string& from_dir) const {
  std::vector<ListingRecord> records;
  std::error_code ec;
  const std::filesystem::path dir = platform::paths::resolve(from_dir);
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return records;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    // The entry's own size: a link counts by the path it holds.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    records.push_back({name, static_cast<std::uintmax_t>(st.st_size)});
  }
  std::sort(records.begin(), records.end(),
            [](const ListingRecord& a, const ListingRecord& b) { return a.name < b.name; });
  return records;
}

bool VodsArtworkGaps::_is_image(const ListingRecord& file) {
  return file.name.ends_with(".jpg") || file.name.ends_with(".png");
}

KindMapping VodsArtworkGaps::recognize_local_images(const std::string& from_dir) const {
  KindMapping mapping;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& record : process_ls_output(from_dir)) {
    if (!_is_image(record)) continue;
    const std::size_t cut = record.name.rfind('_');
    if (cut == std::string::npos) {
      console::warning("Skipping artwork file without '_' in its name: " + record.name);
      continue;
    }
    auto& kinds = kinds_of(mapping, index, record.name.substr(0, cut));
    if (record.size != 0) kinds.push_back(record.name.substr(cut + 1));
  }
  console::line(dict_text(mapping));
  return mapping;
}

Json VodsArtworkGaps::get_missing(const std::string& from_dir,
                                  const std::vector<std::string>& schedules) const {
  const KindMapping required = recognize_required_images();
  // Catalogues and schedule lists run to 100,000 titles: a set, not a scan.
  const std::unordered_set<std::string_view> asked(schedules.begin(), schedules.end());
  std::vector<const std::pair<std::string, std::vector<std::string>>*> kept;
  for (const auto& entry : required) {
    if (asked.count(entry.first)) kept.push_back(&entry);
  }
  const KindMapping local = recognize_local_images(from_dir);
  std::unordered_map<std::string, const std::vector<std::string>*> local_index;
  for (const auto& [name, kinds] : local) local_index.emplace(name, &kinds);

  Json missing = Json::array();
  std::unordered_map<std::string, bool> reported;
  for (const auto* entry : kept) {
    const auto found = local_index.find(entry->first);
    bool report = found == local_index.end();
    if (!report) {
      const auto& present = *found->second;
      for (const auto& kind : entry->second) {
        if (std::find(present.begin(), present.end(), kind) == present.end()) {
          report = true;
          break;
        }
      }
    }
    if (report && reported.emplace(entry->first, true).second) missing.push_back(entry->first);
  }
  return Json{{"missing", missing}};
}

std::string dict_text(const KindMapping& mapping) {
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
  engine_settings::load();
  std::lock_guard lock(load_mu);
  if (VodClientAPI::vodConfig && VodsArtworkGaps::vod_client) return;
  std::shared_ptr<const engine_settings::VOD> vod;
  try {
    vod = std::make_shared<const engine_settings::VOD>();
  } catch (const std::exception& e) {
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
