// Artwork gap detection: which of the titles a caller names lack artwork
// (banner, poster, thumbnail) that the upstream catalogue announces.
//
// The artwork directory holds one entry per vod and kind, named
// "<vod name>_<kind>" with the kinds "banner.jpg", "poster.jpg" and
// "thumbnail.png". A vod is reported when no image entry names it, or when
// one of its announced kinds is absent or empty.
//
// `VodClientAPI::vodConfig` is the one upstream endpoint object of the
// module, built by load() from "vod.json" and kept for the process;
// `VodsArtworkGaps::vod_client` the one list client.
//
// Thread-safety: after load() the shared objects are only read; every call
// builds its own listing and mappings.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "qvn/vod/engine_settings.hpp"

namespace qvn::vod::artwork_gaps {

using Json = nlohmann::ordered_json;

// Vod name -> kinds, in the order names first appear.
using KindMapping = std::vector<std::pair<std::string, std::vector<std::string>>>;

class VodClientAPI {
 public:
  // The upstream endpoint read at load (null before load()).
  static std::shared_ptr<const engine_settings::VOD> vodConfig;

  // GET "<upstream>/info/minimal?offset=0" with the current upstream
  // headers; answers the parsed body whatever the status. A time-out is
  // logged at error level as "Timeout error in VodClientAPI.minimal", any
  // other request failure as "Error on scheduling vods in
  // VodClientAPI.minimal: <text>"; both are rethrown unchanged
  // (platform::http::Error). A body that is not JSON throws
  // nlohmann::json::parse_error, unlogged.
  Json minimal() const;
};

struct ListingRecord {
  std::string name;     // the entry's name as stored
  std::uintmax_t size;  // the entry's own size (a link's, not its target's)
};

class VodsArtworkGaps {
 public:
  static std::shared_ptr<const VodClientAPI> vod_client;

  // {"missing": [names]}: the names of `schedules` that the catalogue lists
  // and whose artwork under `from_dir` is missing or empty, each once.
  // Prints the local mapping (recognize_local_images). Throws whatever the
  // upstream request or the catalogue's form throws; then nothing is
  // printed and the directory is not read.
  Json get_missing(const std::string& from_dir, const std::vector<std::string>& schedules) const;

  // The kinds each catalogue entry announces ("banner.jpg", "poster.jpg",
  // "thumbnail.png" for its set flags, in that order; a repeated name
  // appends). An empty list, object or text gives no entries. Throws
  // std::invalid_argument for any other form, an element that is not an
  // object, or one without `name` or one of the three flags.
  KindMapping recognize_required_images() const;

  // The kinds present with a non-zero size per vod name, from the image
  // entries of `from_dir` (name split at its last "_"); a name enters on
  // any image entry, even an empty one. An image entry without "_" is
  // skipped with one warning in the process log. Prints the mapping as one
  // line in dict layout: {'a': ['poster.jpg'], 'b': []}.
  KindMapping recognize_local_images(const std::string& from_dir) const;

  // The entries of `from_dir` (without hidden ones), sorted by name; empty
  // when it is no readable directory. An entry that vanishes while listed
  // is left out.
  std::vector<ListingRecord> process_ls_output(const std::string& from_dir) const;

  // The name ends with ".jpg" or ".png" (case-sensitive).
  static bool _is_image(const ListingRecord& file);
};

// The dict layout of a mapping as printed: {'a': ['poster.jpg'], 'b': []}.
std::string dict_text(const KindMapping& mapping);

// Idempotent: loads engine_settings, then builds `vodConfig` (reading
// "vod.json") and `vod_client`. Throws std::runtime_error naming the file
// when "vod.json" is missing, unreadable, not JSON or lacks `host` or
// `port`; the module stays unloaded and a later call tries again.
void load();

// Tests only: drops the shared objects so the next load() reads vod.json
// again.
void reset_for_tests();

}  // namespace qvn::vod::artwork_gaps
