/*
 * Ties the process's one database handle to the node's SQLite files. load registers the connection
 * hook once, and init_app calls load first so that the hook is in place before `DB` is bound.
 */
#include "qvn/vod/store_link.hpp"

#include <mutex>

namespace qvn::vod::store_link {

platform::db::Database DB;

void set_sqlite_pragma(platform::db::Connection& dbapi_connection,
                       const platform::db::ConnectionRecord& /*connection_record*/) {
  dbapi_connection.execute("PRAGMA foreign_keys=ON");
  dbapi_connection.execute("PRAGMA journal_mode=WAL");
}

void load() {
  static std::once_flag once;
  std::call_once(once, [] { DB.listen_connect(&set_sqlite_pragma); });
}

void init_app(platform::db::App& APP, const std::any& /*MIGRATE*/) {
  load();
  // Set before DB.init_app, which reads this configuration.
  APP.config.track_modifications = false;
  APP.config.database_uri = kCoreDatabase;
  APP.config.binds = {{platform::db::kMediaBind, kMediaDatabase}};
  DB.init_app(APP);
  platform::db::Migrate(APP, DB);
}

}  // namespace qvn::vod::store_link
