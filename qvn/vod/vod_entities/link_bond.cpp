/*
 * Holds the two non-template link_bond helpers: filling a row from an upstream object, and the
 * null-key guard run before each bond.
 */
#include "qvn/vod/vod_entities/link_bond.hpp"

namespace qvn::vod::vod_entities::link_bond {

void fill_id_and_text(const Json& object, const char* text_key, std::optional<long long>& id,
                      std::optional<std::string>& text) {
  id = applyFunctionIfNotNull(as_int, lookup(object, "id"));
  text = text_column(lookup(object, text_key));
}

void require_keys(const char* kind, std::optional<long long> metadataId,
                  std::optional<long long> entityId) {
  if (metadataId && entityId) return;
  // Example: kind "cast", entity 7 and a null metadata id give "cannot link cast 7 to metadata
  // None: a key is null".
  throw std::invalid_argument(std::string("cannot link ") + kind + " " +
                              (entityId ? std::to_string(*entityId) : "None") + " to metadata " +
                              (metadataId ? std::to_string(*metadataId) : "None") +
                              ": a key is null");
}

}  // namespace qvn::vod::vod_entities::link_bond
