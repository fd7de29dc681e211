// The upstream catalogue URL builder: `VOD` builds the upstream catalogue
// URLs from "<settings path>/vod.json", as it is when each object is made.
//
// Thread-safety: an object is immutable after construction.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace qvn::vod::engine_settings {

using Json = nlohmann::ordered_json;
using Headers = platform::http::Headers;

// The upstream catalogue client: URLs built from the `host` and `port` of
// "<path>/vod.json" read at construction.
class VOD {
 public:
  // Throws std::system_error (file missing or unreadable),
  // nlohmann::json::parse_error (not JSON) or std::out_of_range (not an
  // object, or no `host` / `port`).
  VOD();

  Json host = "";
  Json port = "";

  // A copy of `HEADERS`, as every upstream request sends them.
  static Headers getHeadersUcat();

  // "/info/minimal" with "?offset=O", "&", "limit=L" for the given values
  // (appended as they are; an empty text counts as given).
  std::string getUrlMinimalUcat(const std::optional<std::string>& offset,
                                const std::optional<std::string>& limit) const;
  std::string getUrlCount() const;
  // The name as one percent-encoded path segment.
  std::string getUrlVodUcat(std::string_view vodName) const;
  std::string getUrlCategoriesUcat() const;
  std::string getUrlMultimediaUcat(long long idMultimedia) const;
  std::string getUrlMultimediaUcat(const Json& idMultimedia) const;
  std::string getUrlAvailablesUcat() const;
  std::string getUrlQuarantineUcat() const;

 private:
  std::string base() const;
};

}  // namespace qvn::vod::engine_settings
