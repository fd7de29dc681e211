// The engine's binding to its SQLite databases: the one process-wide handle
// `DB` on which every table is declared and through which every module reads
// and writes rows, the connection hook that makes each new connection
// enforce foreign keys and use the write-ahead journal, and `init_app`, which
// points the handle at the node's database files.
//
// Thread-safety: `DB` is shared by every thread; each thread works in its own
// session (`DB.session()`). load() and init_app() may be called from any
// thread; the host calls them once at start-up.
#pragma once

#include <any>

#include "platform/db/database.hpp"

namespace qvn::vod::store_link {

// The canonical addresses init_app sets (resolved under the path root).
inline constexpr const char* kCoreDatabase = "sqlite:////var/db/vod/core.db";
inline constexpr const char* kMediaDatabase = "sqlite:////var/db/vod/media.db";

// The one database handle of the process; never replaced.
extern platform::db::Database DB;

// Idempotent: registers set_sqlite_pragma for every connection `DB` opens
// from now on (other handles of the process are not touched). Does no I/O.
void load();

// The connection hook: runs "PRAGMA foreign_keys=ON", then
// "PRAGMA journal_mode=WAL", one at a time, reading neither answer (a
// database that stays in another journal mode is fine). `connection_record`
// is not used. Throws platform::db::Error when a statement fails, which
// fails the opening of the connection.
void set_sqlite_pragma(platform::db::Connection& dbapi_connection,
                       const platform::db::ConnectionRecord& connection_record);

// Sets the application's configuration (change tracking off, the default
// database core.db, a fresh binds mapping {"media": media.db}), binds `DB` to
// it and binds the schema-migration tool. `MIGRATE` is accepted and never
// read. Creates no table. Throws what binding throws.
void init_app(platform::db::App& APP, const std::any& MIGRATE = {});

}  // namespace qvn::vod::store_link
