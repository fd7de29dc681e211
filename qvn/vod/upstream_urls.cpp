#include "qvn/vod/upstream_urls.hpp"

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

VOD::VOD() {
  const std::string canonical = path() + "/vod.json";
  const std::string text =
      platform::files::read_file(platform::paths::resolve(canonical), canonical);
  Json doc = Json::parse(text);
  if (!doc.is_object()) throw std::out_of_range("vod.json does not hold an object");
  if (!doc.contains("host")) throw std::out_of_range("vod.json has no 'host'");
  if (!doc.contains("port")) throw std::out_of_range("vod.json has no 'port'");
  host = doc.at("host");
  port = doc.at("port");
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
