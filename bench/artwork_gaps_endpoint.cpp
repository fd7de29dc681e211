// The artwork gap endpoint at catalogue scale: 100,000 completed titles,
// an upstream minimal list of 100,000 entries served on loopback by this
// program, and 300,000 image files (every tenth poster empty). Each round
// times one GET of the endpoint (in-process routing: the schedule query,
// the upstream fetch, the parse, the listing and the answer) against the
// floor any implementation pays: the same upstream fetch, one parse of the
// minimal list, and one listing of the image directory with each entry's
// own size, sorted by name as the answer's order needs. Rounds alternate so
// machine noise falls on both; prints medians, spread and the ratio.
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/scratch_media_db.hpp"
#include "platform/console.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/rest/server.hpp"
#include "qvn/vod/artwork_gaps.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/engine_settings.hpp"
#include "qvn/vod/outbound.hpp"

namespace {

using namespace qvn;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
constexpr int kTitles = 100000;
constexpr int kRounds = 7;

std::string title(int i) { return "Title_" + std::to_string(i); }

std::string minimal_list() {
  Json list = Json::array();
  for (int i = 0; i < kTitles; ++i) {
    list.push_back({{"name", title(i)},
                    {"titleMetadata", "Título " + std::to_string(i)},
                    {"id_multimedia", nullptr},
                    {"have_banner", true},
                    {"have_poster", true},
                    {"have_thumbnail", true}});
  }
  return list.dump();
}

void make_images(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < kTitles; ++i) {
    for (const char* kind : {"_banner.jpg", "_poster.jpg", "_thumbnail.png"}) {
      const std::string path = (dir / (title(i) + kind)).string();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create " + path);
      const bool empty = i % 10 == 0 && std::string_view(kind) == "_poster.jpg";
      if (!empty && ::write(fd, "x", 1) != 1) throw std::runtime_error("cannot write " + path);
      ::close(fd);
    }
  }
}

// The floor: what any answer needs to have fetched, read and ordered.
std::size_t fetch_parse_and_list(const std::string& url, const std::filesystem::path& dir) {
  const Json list = vod::outbound::upstream_get(url).json();
  std::size_t seen = list.size();
  std::vector<std::pair<std::string, off_t>> entries;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) throw std::runtime_error("cannot list " + dir.string());
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      entries.emplace_back(entry->d_name, st.st_size);
  }
  ::closedir(listing);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : entries) seen += entry.second != 0;
  return seen;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  bench::ScratchMediaDb scratch;
  const std::string body = minimal_list();

  httplib::Server upstream;
  upstream.Get("/info/minimal", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  const int port = upstream.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { upstream.listen_after_bind(); });
  while (!upstream.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::filesystem::create_directories(scratch.dir / "usr/local/etc/vod");
  std::ofstream(scratch.dir / "usr/local/etc/vod/vod.json")
      << R"({"host": "127.0.0.1", "port": )" << port << "}";
  vod::artwork_gaps::load();

  auto& session = vod::store_link::DB.session();
  for (int i = 0; i < kTitles; ++i) {
    session.exec(
        "INSERT INTO schedules (vod_id, title_metadata, status) VALUES (?, 't', 'COMPLETED')",
        title(i));
  }
  session.commit();
  const auto images = scratch.dir / "var/www/images";
  make_images(images);
  // The finder prints its local mapping (megabytes here): not part of what is measured.
  platform::console::set_stdout_sink([](std::string_view) {});

  platform::rest::Router router;
  router.add(platform::rest::route<vod::content_api::APIVodsArtworkGaps>("/vods/artwork/gaps"));

  const std::string url =
      vod::artwork_gaps::VodClientAPI::vodConfig->getUrlMinimalUcat(std::string("0"), std::nullopt);
  std::vector<double> endpoint_ms, floor_ms;
  std::size_t answer_bytes = 0, missing = 0, floor_seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    const auto answer =
        platform::rest::call(router, platform::rest::Verb::Get, "/vods/artwork/gaps");
    const std::string text = answer.body ? answer.body->dump() : std::string();
    endpoint_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (answer.status != 200) {
      std::fprintf(stderr, "endpoint answered %d: %s\n", answer.status, text.c_str());
      return 1;
    }
    answer_bytes = text.size();
    missing = answer.body->at("missing").size();

    start = Clock::now();
    floor_seen = fetch_parse_and_list(url, images);
    floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  upstream.stop();
  serving.join();

  const double e = median(endpoint_ms), f = median(floor_ms);
  std::printf("titles %d, image files %d, minimal list %zu bytes\n", kTitles, 3 * kTitles,
              body.size());
  std::printf("endpoint: median %.1f ms (min %.1f, max %.1f), answer %zu bytes, %zu missing\n", e,
              *std::min_element(endpoint_ms.begin(), endpoint_ms.end()),
              *std::max_element(endpoint_ms.begin(), endpoint_ms.end()), answer_bytes, missing);
  std::printf("fetch + parse + sorted listing: median %.1f ms (min %.1f, max %.1f), %zu seen\n", f,
              *std::min_element(floor_ms.begin(), floor_ms.end()),
              *std::max_element(floor_ms.begin(), floor_ms.end()), floor_seen);
  std::vector<double> ratios;
  for (int i = 0; i < kRounds; ++i) ratios.push_back(endpoint_ms[i] / floor_ms[i]);
  std::printf(
      "ratio endpoint / (fetch + parse + sorted listing): median %.2f (min %.2f, max %.2f)\n",
      median(ratios), *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
