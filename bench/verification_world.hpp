// The catalogue the verification benchmarks check: vods in multimedia
// groups of ten, each with a QUARANTINE schedule, and an upstream served on
// loopback by the benchmark itself (minimal list, quarantine actions for
// every vod, availables naming every vod) beside the message service.
// Checked repeatedly, every run answers and writes the same.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qvn/vod/store_link.hpp"

namespace qvn::bench {

inline constexpr const char* kLocalTime = "2024-02-03T04:05:06.5";
inline constexpr const char* kChangedTime = "2024-02-03T04:05:06.6";

// Upstream catalogue and message service on 127.0.0.1:<port>.
struct VerificationPeer {
  httplib::Server server;
  std::string minimal, quarantine, availables;
  int port = 0;
  std::thread serving;

  explicit VerificationPeer(int vods) {
    minimal = "[";
    quarantine = "[";
    availables = "[";
    for (int i = 1; i <= vods; ++i) {
      const std::string name = "vod" + std::to_string(i);
      if (i > 1) {
        minimal += ", ";
        quarantine += ", ";
        availables += ", ";
      }
      minimal += R"({"id": )" + std::to_string(i) + R"(, "name": ")" + name +
                 R"(", "path": "/var/www/vod/)" + name + R"(", "updated_at_vod": ")" +
                 (i % 100 == 0 ? kChangedTime : kLocalTime) + R"(", "size": )" +
                 std::to_string(i * 1000LL) + R"(, "titleMetadata": "Title )" + std::to_string(i) +
                 R"(", "selling": true, "have_poster": true})";
      quarantine += R"({"name_vod": ")" + name + R"(", "action": "Quarantine"})";
      availables += "\"" + name + "\"";
    }
    minimal += "]";
    quarantine += "]";
    availables += "]";
    // Sent from the text built once, as a catalogue serves a list it holds:
    // a copy per request would add the fake's own cost to what is timed.
    auto text = [](const std::string& body) {
      return [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            body.size(), "application/json",
            [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              return sink.write(body.data() + offset, std::min(length, body.size() - offset));
            });
      };
    };
    server.Get("/info/minimal", text(minimal));
    server.Get("/quarantine", text(quarantine));
    server.Get("/availables", text(availables));
    server.Post("/quarantine", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content("{}", "application/json");
    });
    server.Post("/message/update_info_vods", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    server.new_task_queue = [] { return new httplib::ThreadPool(8); };
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~VerificationPeer() {
    server.stop();
    serving.join();
  }
  std::string message_url() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/message/update_info_vods";
  }
  // Points the upstream settings of the root `dir` at this peer.
  void point(const std::filesystem::path& dir) const {
    std::filesystem::create_directories(dir / "usr/local/etc/vod");
    std::ofstream(dir / "usr/local/etc/vod/vod.json")
        << R"({"host": "127.0.0.1", "port": )" << port << "}";
  }
};

// `vods` vods named vod1.. (groups of ten) with a QUARANTINE schedule each.
inline void fill_verification(int vods) {
  auto& s = vod::store_link::DB.session();
  for (int i = 1; i <= vods; ++i) {
    const long long group = (i - 1) / 10 + 1;
    const std::string name = "vod" + std::to_string(i);
    if (i % 10 == 1) s.exec("INSERT INTO multimedia (id, original_title) VALUES (?, 'g')", group);
    s.exec(
        "INSERT INTO vod (id, name, path, created_at, updated_at, size, available, "
        "video_duration, id_multimedia) VALUES (?, ?, ?, '2024-01-02 03:04:05', "
        "'2024-02-03 04:05:06.500000', ?, 0, '01:30:00', ?)",
        i, name, "/var/www/vod/" + name, i * 1000LL, group);
    s.exec(
        "INSERT INTO schedules (vod_id, title_metadata, status, download_type) "
        "VALUES (?, 'title', 'QUARANTINE', 'local')",
        name);
  }
  s.commit();
}

}  // namespace qvn::bench
