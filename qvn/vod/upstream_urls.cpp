#include "qvn/vod/upstream_urls.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/pytext.hpp"
#include "qvn/vod/settings_store.hpp"

namespace qvn::vod::engine_settings {
namespace {

// The text form of a value in a URL: a text as it is, a number in decimal.
std::string url_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return platform::pytext::str(value);
}

}  // namespace

namespace {

// The last vod.json read whole, with what stat told of it. Every request of
// some resources builds a VOD, and reading and parsing the file each time
// was a large part of their cost; a file whose identity, size and times are
// unchanged is not read again.
struct Seen {
  std::string file;
  struct stat st;
  Json host;
  Json port;
};
std::mutex seen_lock;
std::optional<Seen> seen;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// File times advance in clock ticks, so two writes within one tick can
// leave the same size and times. A file last changed over a second ago is
// remembered: any later write stamps a later time.
bool settled(const struct stat& st) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       platform::clock::now_utc().time_since_epoch())
                       .count();
  return now - std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) > 1;
}

}  // namespace

VOD::VOD() {
  const std::string canonical = path() + "/vod.json";
  const auto file = platform::paths::resolve(canonical);
  struct stat before {};
  const bool stated = ::stat(file.c_str(), &before) == 0;
  if (stated) {
    std::lock_guard lock(seen_lock);
    if (seen && seen->file == file.native() && same_file(seen->st, before)) {
      host = seen->host;
      port = seen->port;
      return;
    }
  }
  const std::string text = platform::files::read_file(file, canonical);
  Json doc = Json::parse(text);
  if (!doc.is_object()) throw std::out_of_range("vod.json does not hold an object");
  if (!doc.contains("host")) throw std::out_of_range("vod.json has no 'host'");
  if (!doc.contains("port")) throw std::out_of_range("vod.json has no 'port'");
  host = doc.at("host");
  port = doc.at("port");
  struct stat after {};
  if (stated && ::stat(file.c_str(), &after) == 0 && same_file(before, after) && settled(after)) {
    std::lock_guard lock(seen_lock);
    seen = Seen{file.native(), after, host, port};
  }
}

Headers VOD::getHeadersUcat() { return HEADERS(); }

std::string VOD::base() const { return "http://" + url_text(host) + ":" + url_text(port); }

std::string VOD::getUrlMinimalUcat(const std::optional<std::string>& offset,
                                   const std::optional<std::string>& limit) const {
  std::string query;
  if (offset) query += "?offset=" + *offset;
  if (offset && limit) query += "&";
  if (limit) query += (offset ? "" : "?") + std::string("limit=") + *limit;
  return base() + "/info/minimal" + query;
}

std::string VOD::getUrlCount() const { return base() + "/info/count"; }

std::string VOD::getUrlVodUcat(std::string_view vodName) const {
  return base() + "/info/full/" + platform::http::quote_path_segment(vodName);
}

std::string VOD::getUrlCategoriesUcat() const { return base() + "/categories"; }

std::string VOD::getUrlMultimediaUcat(long long idMultimedia) const {
  return base() + "/multimedia/" + std::to_string(idMultimedia);
}

std::string VOD::getUrlMultimediaUcat(const Json& idMultimedia) const {
  return base() + "/multimedia/" + platform::http::quote_path_segment(url_text(idMultimedia));
}

std::string VOD::getUrlAvailablesUcat() const { return base() + "/availables"; }

std::string VOD::getUrlQuarantineUcat() const { return base() + "/quarantine"; }
}  // namespace qvn::vod::engine_settings
