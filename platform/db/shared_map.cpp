#include "platform/db/shared_map.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qvn::platform::db {

namespace {

struct Mapping {
  const unsigned char* base = nullptr;
  int users = 0;
  std::vector<int> descriptors;  // kept open until the mapping goes
};

using FileId = std::pair<dev_t, ino_t>;

std::mutex mappings_lock;
// Never destroyed: connections held by other statics close after it would be.
std::map<FileId, Mapping>& mappings() {
  static auto* held = new std::map<FileId, Mapping>;
  return *held;
}

// A file of this layer: its own header, then the default layer's file.
struct MappedFile {
  sqlite3_file base;
  sqlite3_file* real;
  const unsigned char* map;  // null: this file's pages are always read
  FileId id;
  sqlite3_int64 limit;    // the connection's mmap_size
  sqlite3_int64 visible;  // bytes it may be handed; -1 until asked again
  int handed_out;
};
// The default layer's file follows at an aligned address.
static_assert(sizeof(MappedFile) % 8 == 0);

sqlite3_vfs* default_vfs = nullptr;

MappedFile* mine(sqlite3_file* f) { return reinterpret_cast<MappedFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return mine(f)->real; }

// The process's mapping of the file at `path`, taken once more; null when
// it cannot be mapped. A file already mapped is found by name: closing any
// descriptor of a file drops every lock the process holds on it, SQLite's
// included, and a program that then finds a log-mode file unlocked takes
// itself for its last user and removes the log and its shared index from
// under our connections (which then never see another commit counted). A
// descriptor is opened only to map a file none of our connections has open,
// and kept with the mapping in the rare case that one has it after all.
const unsigned char* acquire(const char* path, FileId& id) {
  std::lock_guard lock(mappings_lock);
  struct stat st {};
  if (::stat(path, &st) == 0) {
    id = {st.st_dev, st.st_ino};
    auto found = mappings().find(id);
    if (found != mappings().end()) {
      ++found->second.users;
      return found->second.base;
    }
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  id = {st.st_dev, st.st_ino};
  auto found = mappings().find(id);
  if (found != mappings().end()) {  // replaced under its name since the stat
    ++found->second.users;
    found->second.descriptors.push_back(fd);
    return found->second.base;
  }
  // The whole length is reserved at once, past the file's end: pages are
  // handed out only below the size the file had when a connection asked,
  // and the mapping follows the file as it grows.
  void* at =
      ::mmap(nullptr, static_cast<std::size_t>(kSharedMapBytes), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (at == MAP_FAILED) return nullptr;
  const auto* base = static_cast<const unsigned char*>(at);
  mappings()[id] = Mapping{base, 1, {}};
  return base;
}

// Called once the connection's own descriptor is closed: when the last
// mapped connection goes, none of ours holds a lock on the file.
void release(const FileId& id) {
  std::lock_guard lock(mappings_lock);
  auto found = mappings().find(id);
  if (found == mappings().end() || --found->second.users > 0) return;
  ::munmap(const_cast<unsigned char*>(found->second.base),
           static_cast<std::size_t>(kSharedMapBytes));
  for (int fd : found->second.descriptors) ::close(fd);
  mappings().erase(found);
}

int x_close(sqlite3_file* f) {
  MappedFile* m = mine(f);
  const int rc = real(f)->pMethods->xClose(real(f));
  if (m->map) release(m->id);
  m->map = nullptr;
  return rc;
}
int x_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xRead(real(f), out, n, at);
}
int x_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xWrite(real(f), in, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  const int rc = real(f)->pMethods->xTruncate(real(f), size);
  if (mine(f)->visible > size) mine(f)->visible = size;
  return rc;
}
int x_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  if (op == SQLITE_FCNTL_MMAP_SIZE) {
    MappedFile* m = mine(f);
    auto* value = static_cast<sqlite3_int64*>(arg);
    const sqlite3_int64 wanted = std::min<sqlite3_int64>(*value, kSharedMapBytes);
    *value = m->limit;
    if (wanted >= 0 && m->handed_out == 0) m->limit = wanted;
    return SQLITE_OK;
  }
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device_characteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) {
  return real(f)->pMethods->xShmUnmap(real(f), remove);
}

int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  MappedFile* m = mine(f);
  *out = nullptr;
  if (!m->map || m->limit <= 0) return SQLITE_OK;
  if (m->visible < 0) {
    sqlite3_int64 size = 0;
    const int rc = x_file_size(f, &size);
    if (rc != SQLITE_OK) return rc;
    m->visible = std::min<sqlite3_int64>(size, kSharedMapBytes);
  }
  if (at + n <= std::min(m->visible, m->limit)) {
    *out = const_cast<unsigned char*>(m->map + at);
    ++m->handed_out;
  }
  return SQLITE_OK;
}

int x_unfetch(sqlite3_file* f, sqlite3_int64, void* page) {
  MappedFile* m = mine(f);
  if (page)
    --m->handed_out;
  else
    m->visible = -1;  // the file may have changed size: ask again at the next fetch
  return SQLITE_OK;
}

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

bool same_file(const char* path, const FileId& id) {
  struct stat st {};
  return ::stat(path, &st) == 0 && FileId{st.st_dev, st.st_ino} == id;
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  MappedFile* m = mine(f);
  m->real = reinterpret_cast<sqlite3_file*>(m + 1);
  m->real->pMethods = nullptr;
  m->map = nullptr;
  m->limit = 0;
  m->visible = -1;
  m->handed_out = 0;
  m->base.pMethods = nullptr;
  const bool main_db = (flags & SQLITE_OPEN_MAIN_DB) && name;
  FileId before{};
  // Taken before the file is opened below: an existing file is mapped, and
  // a file the open creates is mapped once it exists.
  const unsigned char* map = main_db ? acquire(name, before) : nullptr;
  const int rc = default_vfs->xOpen(default_vfs, name, m->real, flags, out_flags);
  if (main_db && rc == SQLITE_OK && !map) map = acquire(name, before);
  if (map && (rc != SQLITE_OK || !same_file(name, before))) {
    release(before);
    map = nullptr;
  }
  m->map = map;
  m->id = before;
  if (m->real->pMethods) {
    // Only a default layer speaking every call can be forwarded to.
    if (m->real->pMethods->iVersion < 3) {
      if (map) release(before);
      m->map = nullptr;
      m->real->pMethods->xClose(m->real);
      return SQLITE_CANTOPEN;
    }
    m->base.pMethods = &kMethods;
  }
  return rc;
}

// Every other call of the layer is the default layer's.
int x_delete(sqlite3_vfs*, const char* name, int sync) {
  return default_vfs->xDelete(default_vfs, name, sync);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return default_vfs->xAccess(default_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return default_vfs->xFullPathname(default_vfs, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return default_vfs->xDlOpen(default_vfs, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { default_vfs->xDlError(default_vfs, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return default_vfs->xDlSym(default_vfs, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { default_vfs->xDlClose(default_vfs, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) {
  return default_vfs->xRandomness(default_vfs, n, out);
}
int x_sleep(sqlite3_vfs*, int us) { return default_vfs->xSleep(default_vfs, us); }
int x_current_time(sqlite3_vfs*, double* out) {
  return default_vfs->xCurrentTime(default_vfs, out);
}
int x_get_last_error(sqlite3_vfs*, int n, char* out) {
  return default_vfs->xGetLastError(default_vfs, n, out);
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return default_vfs->xCurrentTimeInt64(default_vfs, out);
}

constexpr const char* kName = "vodnode-shared-map";

}  // namespace

const char* shared_map_vfs() {
  static const bool registered = [] {
    sqlite3_initialize();
    default_vfs = sqlite3_vfs_find(nullptr);
    if (!default_vfs || default_vfs->iVersion < 2)
      throw std::runtime_error("the system's SQLite file layer is missing");
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(MappedFile)) + default_vfs->szOsFile;
    vfs.mxPathname = default_vfs->mxPathname;
    vfs.zName = kName;
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    vfs.xAccess = x_access;
    vfs.xFullPathname = x_full_pathname;
    vfs.xDlOpen = x_dl_open;
    vfs.xDlError = x_dl_error;
    vfs.xDlSym = x_dl_sym;
    vfs.xDlClose = x_dl_close;
    vfs.xRandomness = x_randomness;
    vfs.xSleep = x_sleep;
    vfs.xCurrentTime = x_current_time;
    vfs.xGetLastError = x_get_last_error;
    vfs.xCurrentTimeInt64 = x_current_time_int64;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
      throw std::runtime_error("cannot register the shared-mapping file layer");
    return true;
  }();
  (void)registered;
  return kName;
}

}  // namespace qvn::platform::db
