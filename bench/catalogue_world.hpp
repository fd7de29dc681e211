// A real redis-server of the benchmark's own and a catalogue at size: vods
// with metadata rows carrying 1 KB synopses, and a "vods:minimal" of
// another size, for the catalogue benchmarks.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/node_settings.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/store_link.hpp"

namespace qvn::bench {

inline const std::string kBrokerSecret = "benchcatalogue0secretabcdefghijklmno1";

// A redis-server on a port fixed for the run, with the level-9 password;
// the broker client points at it.
struct Redis {
  pid_t pid = -1;
  int port = 0;
  Redis() {
    port = 20000 + static_cast<int>(::getpid() % 20000);
    const std::string p = std::to_string(port);
    const std::string pass = kBrokerSecret + "9";
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     p,
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--loglevel",
                                     "warning",
                                     "--requirepass",
                                     pass};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start redis-server");
    auto a = platform::node_settings::addresses();
    a.broker_port = port;
    platform::node_settings::set_addresses(a);
    platform::node_settings::set_broker_secret(kBrokerSecret);
    vod::broker_setup::reset_for_tests();
    for (int i = 0; i < 200; ++i) {
      try {
        vod::broker_setup::Broker().L9.get("ping");
        return;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    throw std::runtime_error("redis-server did not answer");
  }
  ~Redis() {
    vod::broker_setup::reset_for_tests();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;
};

// `vods` vods (every tenth in a multimedia group), each with a metadata row,
// and a "vods:minimal" of `minimal_entries` elements naming vod1, vod2, ...
inline void fill_catalogue(int vods, int minimal_entries) {
  auto& s = vod::store_link::DB.session();
  const std::string synopsis(1024, 's');
  for (int i = 1; i <= vods; ++i) {
    std::optional<long long> group;
    if (i % 10 == 0) group = i / 100 + 1;  // some multi-file titles
    if (group) s.exec("INSERT OR IGNORE INTO multimedia (id) VALUES (?)", *group);
    s.exec(
        "INSERT INTO vod (id, name, path, created_at, updated_at, size, available, "
        "video_duration, id_multimedia) VALUES (?, ?, ?, '2024-01-02 03:04:05', "
        "'2024-01-02 03:04:05.500000', ?, 1, '01:30:00', ?)",
        i, "vod" + std::to_string(i), "/var/www/vod/vod" + std::to_string(i), i * 1000LL, group);
    s.exec(
        "INSERT INTO metadata (id_vod, original_title, portuguese_title, synopsis, "
        "synopsis_summary) VALUES (?, ?, ?, ?, ?)",
        i, "Original " + std::to_string(i), "Título " + std::to_string((i * 7919) % vods), synopsis,
        synopsis.substr(0, 200));
  }
  s.commit();
  std::string minimal = "[";
  for (int i = 0; i < minimal_entries; ++i) {
    if (i) minimal += ", ";
    minimal += R"({"name": "vod)" + std::to_string(i + 1) + R"(", "selling": )" +
               (i % 3 ? "true" : "false") + R"(, "have_poster": true, "titleMetadata": "T"})";
  }
  minimal += "]";
  vod::broker_setup::Broker().L9.set("vods:minimal", minimal);
}

}  // namespace qvn::bench
