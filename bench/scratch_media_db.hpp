// A fresh root with an empty media schema bound to DB, for one benchmark
// round; removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/paths.hpp"
#include "qvn/vod/content_api/schema.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

namespace qvn::bench {

struct ScratchMediaDb {
  std::filesystem::path dir;
  platform::db::App app;
  ScratchMediaDb() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvn-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    platform::paths::set_root(dir);
    vod::vod_entities::vod::load();
    vod::content_api::schema::load();
    vod::store_link::init_app(app, nullptr);
    vod::store_link::DB.create_all();
  }
  ~ScratchMediaDb() {
    vod::store_link::DB.remove_sessions();
    platform::paths::set_root("/");
    std::filesystem::remove_all(dir);
  }
  ScratchMediaDb(const ScratchMediaDb&) = delete;
  ScratchMediaDb& operator=(const ScratchMediaDb&) = delete;

  // Upstream settings naming a port nothing answers on (9): routes that
  // read them run, and none that would call the catalogue is measured.
  void no_upstream() const {
    std::filesystem::create_directories(dir / "usr/local/etc/vod");
    std::ofstream(dir / "usr/local/etc/vod/vod.json") << R"({"host": "127.0.0.1", "port": 9})";
  }
};

// Adds `rows` cloud schedules, "vod1".."vodN" titled "Título 1".., every
// third one WAITING and the others COMPLETED, to DB's session; the caller
// commits.
inline void add_schedules(int rows) {
  auto& s = vod::store_link::DB.session();
  for (int i = 1; i <= rows; ++i) {
    s.exec(
        "INSERT INTO schedules (vod_id, title_metadata, start_datetime, status, download_type) "
        "VALUES (?, ?, '2024-01-05 13:04:05.000000', ?, 'cloud')",
        "vod" + std::to_string(i), "Título " + std::to_string(i), i % 3 ? "COMPLETED" : "WAITING");
  }
}

// Adds a file location for vods 1..`rows`, "cloud" for odd ids and "local"
// for even ones, to DB's session; the caller commits.
inline void add_file_locations(int rows) {
  auto& s = vod::store_link::DB.session();
  for (int i = 1; i <= rows; ++i) {
    s.exec("INSERT INTO file_location (vod_id, location) VALUES (?, ?)", i,
           i % 2 ? "cloud" : "local");
  }
}

}  // namespace qvn::bench
