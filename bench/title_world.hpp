// An upstream catalogue on loopback serving a minimal list and an availables
// list of `n` titles, for the title-list benchmarks. Every fifth title is
// one of a two-file group; all are illustrated and available.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/scratch_media_db.hpp"
#include "qvn/vod/engine_settings.hpp"

namespace qvn::bench {

inline nlohmann::ordered_json minimal_list(int n) {
  using Json = nlohmann::ordered_json;
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    // Only every fifth title gets a group, id `i / 10 + 1`, so titles pair up: 0 and 5 share group
    // 1, and 10 and 15 share group 2.
    const bool grouped = i % 5 == 0;
    // Multiplying by 7919 modulo `n` scrambles the metadata order against the ids. For example, n
    // = 10000 and i = 2 give 15838 % 10000 = 5838. When n is 0 the loop never runs, so the modulo
    // never divides by zero.
    list.push_back(Json{{"id", i},
                        {"name", "Title_" + std::to_string(i)},
                        {"id_multimedia", grouped ? Json(i / 10 + 1) : Json()},
                        {"size", 1000 + i},
                        {"have_poster", true},
                        {"have_thumbnail", true},
                        {"have_banner", false},
                        {"titleMetadata", "Título " + std::to_string((i * 7919) % n)},
                        {"updated_at_vod", "2024-02-03T04:05:06.5"}});
  }
  return list;
}

// These names are the same `Title_<i>` strings as the minimal list's `name` field.
inline nlohmann::ordered_json availables(int n) {
  auto names = nlohmann::ordered_json::array();
  for (int i = 0; i < n; ++i) names.push_back("Title_" + std::to_string(i));
  return names;
}

struct Upstream {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  explicit Upstream(int n) {
    // Both bodies are serialised once here. Each handler captures its own copy and sets it on
    // every response.
    const std::string minimal = minimal_list(n).dump();
    const std::string names = availables(n).dump();
    server.Get("/info/minimal", [minimal](const httplib::Request&, httplib::Response& res) {
      res.set_content(minimal, "application/json");
    });
    server.Get("/availables", [names](const httplib::Request&, httplib::Response& res) {
      res.set_content(names, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    // The constructor waits until the server is running, so callers can fetch as soon as it
    // returns.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Upstream() {
    // The server must stop before the join, because `listen_after_bind` blocks until it does.
    server.stop();
    thread.join();
  }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;
};

// vod.json of the scratch root names the upstream at `port`.
inline void point_at(const ScratchMediaDb& scratch, int port) {
  std::filesystem::create_directories(scratch.dir / "usr/local/etc/vod");
  std::ofstream(scratch.dir / "usr/local/etc/vod/vod.json")
      << R"({"host": "127.0.0.1", "port": )" << port << "}";
  // The settings are reloaded so that later upstream fetches use the port just written to
  // vod.json.
  vod::engine_settings::load();
}

}  // namespace qvn::bench
