#include "qvn/vod/vod_entities/metadata.hpp"

#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "platform/media_tables.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/cast.hpp"
#include "qvn/vod/vod_entities/director.hpp"
#include "qvn/vod/vod_entities/genre.hpp"
#include "qvn/vod/vod_entities/nation_source.hpp"
#include "qvn/vod/vod_entities/provider.hpp"
#include "qvn/vod/vod_entities/sale_terms.hpp"
#include "qvn/vod/vod_entities/studio.hpp"

namespace qvn::vod::vod_entities {

namespace {

using platform::db::Session;
using platform::pytext::TypeError;

const Json kNull;

// The values of the metadata object by key, null for a key it lacks. Each
// lookup goes on from where the last one matched, so an object whose keys
// come in the order they are read costs one pass.
class Fields {
 public:
  explicit Fields(const Json& object) : object_(object), next_(object.begin()) {}

  const Json& operator()(std::string_view key) {
    for (auto it = next_; it != object_.end(); ++it) {
      if (it.key() == key) return take(it);
    }
    for (auto it = object_.begin(); it != next_; ++it) {
      if (it.key() == key) return take(it);
    }
    return kNull;
  }

 private:
  const Json& take(Json::const_iterator it) {
    next_ = std::next(it);
    return *it;
  }

  const Json& object_;
  Json::const_iterator next_;
};

// The nested object or list under `key`, or null when absent or null.
const Json* nested(Fields& object, const char* key, bool list) {
  const Json& value = object(key);
  if (value.is_null()) return nullptr;
  if (list ? !value.is_array() : !value.is_object()) {
    throw TypeError(std::string("metadata ") + key + " must be " + (list ? "a list" : "an object") +
                    ", not " + platform::pytext::str(value));
  }
  return &value;
}

// Stores a country, provider or studio and answers its id for the metadata
// row; null when the object is absent.
template <class Entity>
std::optional<long long> store_parent(Fields& record, const char* key, Session& session) {
  const Json* object = nested(record, key, false);
  if (!object) return std::nullopt;
  Entity entity;
  entity.add(*object);
  if (!entity.id) throw std::invalid_argument(std::string("metadata ") + key + " has no id");
  session.merge(entity);
  return entity.id;
}

// Stores the cast members (genres, directors) of a list and links each to
// the metadata row; on a re-import the list replaces the stored links.
template <class Entity>
void store_linked(Fields& record, const char* key, const char* delete_links_sql,
                  long long metadataId, bool existed, Session& session,
                  platform::db::Database& database) {
  const Json* list = nested(record, key, true);
  if (!list) return;
  if (existed) session.exec(delete_links_sql, metadataId);
  for (const auto& entry : *list) {
    Entity entity;
    entity.add(entry);
    if (!entity.id)
      throw std::invalid_argument(std::string("metadata ") + key +
                                  " entry has no id: " + platform::pytext::str(entry));
    session.merge(entity);
    entity.bond(metadataId, database);
  }
}

}  // namespace

void MetadataVod::add(const Json& record, platform::db::Database& Database,
                      std::optional<long long> vodId) {
  id_vod = vodId;
  if (record.is_null()) return;
  if (!record.is_object())
    throw TypeError("the metadata object must be a mapping, not " + platform::pytext::str(record));
  Session& session = Database.session();
  Fields fields(record);

  std::optional<long long> key = applyFunctionIfNotNull(as_int, fields("id"));
  // The row's own values are read and its owner checked before the first
  // write, so a refused record leaves the session as it found it; the
  // write lock is taken first, so no other thread changes the owner
  // between this check and the writes (and is given back on a refusal).
  const bool opened = !session.in_transaction();
  session.begin();
  bool existed = false;
  if (key) {
    if (auto stored = session.first("SELECT id_vod FROM metadata WHERE id = ?", *key)) {
      existed = true;
      // Taking it over would leave the other vod without its metadata.
      auto owner = stored->get<long long>(0);
      if (owner && owner != vodId) {
        if (opened) session.rollback();
        throw std::runtime_error("metadata " + std::to_string(*key) + " belongs to vod " +
                                 std::to_string(*owner) + ", not to vod " +
                                 (vodId ? std::to_string(*vodId) : std::string("None")));
      }
    }
  } else if (vodId) {
    key = session.scalar("SELECT id FROM metadata WHERE id_vod = ? ORDER BY id LIMIT 1", *vodId)
              .as<long long>();
    existed = key.has_value();
  }
  id = key;
  original_title = text_column(fields("originalTitle"));
  portuguese_title = text_column(fields("portugueseTitle"));
  portuguese_title_episode = text_column(fields("portugueseTitleEpisode"));
  season = text_column(fields("season"));
  episode_number = text_column(fields("episodeNumber"));
  category = text_column(fields("category"));
  year = text_column(fields("year"));
  box_office = text_column(fields("boxOffice"));
  ranking = text_column(fields("ranking"));
  original_language = text_column(fields("originalLanguage"));
  age_rating = text_column(fields("ageRating"));
  synopsis = text_column(fields("synopsis"));
  synopsis_summary = text_column(fields("synopsisSummary"));
  audio = text_column(fields("audio"));
  subtitled = text_column(fields("subtitled"));
  version = text_column(fields("version"));

  id_nation_source = store_parent<NationSource>(fields, "nationSource", session);
  id_provider = store_parent<Provider>(fields, "provider", session);
  id_studio = store_parent<Studio>(fields, "studio", session);

  // One row per vod: rows of the vod under other ids go, with their
  // children.
  if (vodId && id) session.exec("DELETE FROM metadata WHERE id_vod = ? AND id <> ?", *vodId, *id);
  session.merge(*this);
  if (!id) id = session.last_insert_rowid();

  store_linked<Cast>(fields, "cast", "DELETE FROM title_troupe WHERE id_metadata = ?", *id, existed,
                     session, Database);
  store_linked<Genre>(fields, "genres", "DELETE FROM title_kind WHERE id_metadata = ?", *id,
                      existed, session, Database);
  store_linked<Director>(fields, "directors", "DELETE FROM title_helmer WHERE id_metadata = ?", *id,
                         existed, session, Database);

  if (const Json* terms = nested(fields, "saleTerms", true)) {
    if (existed) session.exec("DELETE FROM sale_terms WHERE id_metadata = ?", *id);
    for (const auto& entry : *terms) {
      SaleTerms row;
      row.add(entry, id);
      session.merge(row);
    }
  }
}

const platform::db::Mapping<MetadataVod>& MetadataVod::mapping() {
  static const auto m = platform::media_tables::metadata_mapping<MetadataVod>();
  return m;
}

namespace metadata {
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    store_link::load();
    functions::load();
    nation_source::load();
    provider::load();
    studio::load();
    cast::load();
    genre::load();
    director::load();
    sale_terms::load();
    store_link::DB.declare(MetadataVod::table());
  });
}
}  // namespace metadata

}  // namespace qvn::vod::vod_entities
