// One read-only mapping of each database file, shared by every connection
// of the process.
//
// SQLite reads pages through a memory mapping instead of copying them into a
// connection's page cache when the connection allows it (PRAGMA mmap_size).
// Its own file layer maps the file once per connection, and every page a
// connection touches then counts again in the process's resident size: 256
// connections scanning one index held it 256 times. The file layer named
// here forwards everything to the system's default one, except that a main
// database file is mapped once per file (device and inode) for the whole
// process, and each connection is handed pages of that one mapping. A page
// is resident once, however many connections read it, and no connection
// copies it or asks the system for it again.
//
// Which pages a connection may be handed follows the default layer exactly:
// those within the file's size when the connection last (re)started its
// reading, as the pager asks; pages past it are read as usual.
#pragma once

#include <cstdint>

namespace qvn::platform::db {

// The name to open a connection with (sqlite3_open_v2's zVfs); registered
// on first use. Throws std::runtime_error when the system's file layer is
// missing.
const char* shared_map_vfs();

// The bytes of each file mapped at most: pages past it are read.
inline constexpr std::int64_t kSharedMapBytes = std::int64_t{1} << 30;

}  // namespace qvn::platform::db
