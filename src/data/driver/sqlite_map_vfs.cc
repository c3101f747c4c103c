#include "data/driver/sqlite_map_vfs.h"

#include "core/mutex.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace nq::data::driver {

namespace {

// The shared map of one database file.
struct FileMap {
  uint8_t* base = nullptr;
  int64_t reserved = 0;          // bytes of address space mapped
  std::atomic<int64_t> size{0};  // bytes the file was last seen to hold

  ~FileMap() {
    if (base) munmap(base, static_cast<size_t>(reserved));
  }
};

using FileKey = std::pair<dev_t, ino_t>;

constexpr const char* kName = "nq-shared-map";

struct Registry;

// A database file: the default VFS's file behind it, and the shared map.
struct MapFile {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real;
  std::shared_ptr<FileMap> map;  // nullptr: read as without a map
  Registry* registry = nullptr;
  FileKey key{};
  bool counted = false;  // among the open files of its key
  int64_t limit = 0;     // PRAGMA mmap_size of the connection
};

// The process's one VFS: the files of each key that are open through it, and
// their map.
struct Registry {
  struct Entry {
    int open = 0;
    std::shared_ptr<FileMap> map;
  };
  sqlite3_vfs vfs{};
  sqlite3_vfs* below = nullptr;
  int64_t map_bytes = 0;
  Mutex mu;
  std::map<FileKey, Entry> files GUARDED_BY(mu);

  // Maps the file at `path`, which must be the file `key` names. Only called
  // while no file of that key is open through this VFS: the descriptor it
  // opens and closes would drop their locks.
  std::shared_ptr<FileMap> MapOf(const char* path, const FileKey& key) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    void* p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && FileKey{st.st_dev, st.st_ino} == key) {
      p = mmap(nullptr, static_cast<size_t>(map_bytes), PROT_READ, MAP_SHARED, fd, 0);
    }
    close(fd);  // the map stays without it
    if (p == MAP_FAILED) return nullptr;
    auto m = std::make_shared<FileMap>();
    m->base = static_cast<uint8_t*>(p);
    m->reserved = map_bytes;
    m->size.store(st.st_size);
    return m;
  }

  // Counts a file opened through this VFS, mapping its file when it is the
  // first of its key.
  void Opened(MapFile* m, const char* path) {
    m->registry = this;
    struct stat st;
    if (stat(path, &st) != 0) return;
    m->key = {st.st_dev, st.st_ino};
    MutexLock lock(mu);
    Entry& e = files[m->key];
    if (e.open == 0) e.map = MapOf(path, m->key);
    ++e.open;
    m->counted = true;
    m->map = e.map;
  }

  void Closed(MapFile* m) {
    if (!m->counted) return;
    m->map.reset();
    MutexLock lock(mu);
    auto it = files.find(m->key);
    if (it != files.end() && --it->second.open == 0) files.erase(it);  // the last one: unmapped
  }
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<MapFile*>(f)->real; }

// Whether the file holds [0, end), looking its size up again (through the
// connection's own descriptor) when the size last seen is short of it.
bool Holds(MapFile* m, int64_t end) {
  if (end <= m->map->size.load(std::memory_order_acquire)) return true;
  sqlite3_int64 size = 0;
  if (m->real->pMethods->xFileSize(m->real, &size) != SQLITE_OK) return false;
  m->map->size.store(size, std::memory_order_release);
  return end <= size;
}

int Close(sqlite3_file* f) {
  auto* m = reinterpret_cast<MapFile*>(f);
  int rc = m->real->pMethods ? m->real->pMethods->xClose(m->real) : SQLITE_OK;
  m->registry->Closed(m);
  m->~MapFile();
  return rc;
}
int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return Real(f)->pMethods->xRead(Real(f), p, n, off); }
int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  return Real(f)->pMethods->xWrite(Real(f), p, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto* m = reinterpret_cast<MapFile*>(f);
  int rc = m->real->pMethods->xTruncate(m->real, size);
  // Looked up again at the next page past the new end.
  if (m->map) m->map->size.store(0, std::memory_order_release);
  return rc;
}
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) {
  auto* m = reinterpret_cast<MapFile*>(f);
  if (op == SQLITE_FCNTL_MMAP_SIZE) {
    // The file behind keeps no map of its own; without the shared map the
    // pages are read as without one.
    auto* v = static_cast<sqlite3_int64*>(arg);
    const int64_t wanted = *v;
    *v = m->limit;
    if (wanted >= 0) m->limit = m->map ? std::min<int64_t>(wanted, m->map->reserved) : 0;
    return SQLITE_OK;
  }
  return m->real->pMethods->xFileControl(m->real, op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, p);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) {
  auto* m = reinterpret_cast<MapFile*>(f);
  *pp = nullptr;
  const int64_t end = off + n;
  if (m->map && end <= m->limit && Holds(m, end)) *pp = m->map->base + off;
  return SQLITE_OK;
}
// The map stays until the file's last connection closes it.
int Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kMethods = {
    3,         Close,   Read,     Write,       Truncate, Sync,     FileSize, Lock,
    Unlock,    CheckReservedLock, FileControl, SectorSize, DeviceCharacteristics,
    ShmMap,    ShmLock, ShmBarrier, ShmUnmap,  Fetch,    Unfetch,
};

size_t RealOffset() { return (sizeof(MapFile) + 15) & ~size_t{15}; }

Registry* Self(sqlite3_vfs* vfs) { return static_cast<Registry*>(vfs->pAppData); }
sqlite3_vfs* Below(sqlite3_vfs* vfs) { return Self(vfs)->below; }

int Open(sqlite3_vfs* vfs, const char* path, sqlite3_file* f, int flags, int* out_flags) {
  if (!path || !(flags & SQLITE_OPEN_MAIN_DB)) {
    // Logs, journals and temporary files are the default VFS's own files.
    return Below(vfs)->xOpen(Below(vfs), path, f, flags, out_flags);
  }
  auto* m = new (f) MapFile;
  m->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + RealOffset());
  m->real->pMethods = nullptr;
  int rc = Below(vfs)->xOpen(Below(vfs), path, m->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (m->real->pMethods) m->real->pMethods->xClose(m->real);
    m->~MapFile();
    f->pMethods = nullptr;
    return rc;
  }
  Self(vfs)->Opened(m, path);
  f->pMethods = &kMethods;
  return SQLITE_OK;
}
int Delete(sqlite3_vfs* vfs, const char* path, int sync_dir) { return Below(vfs)->xDelete(Below(vfs), path, sync_dir); }
int Access(sqlite3_vfs* vfs, const char* path, int flags, int* out) {
  return Below(vfs)->xAccess(Below(vfs), path, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* path, int n, char* out) {
  return Below(vfs)->xFullPathname(Below(vfs), path, n, out);
}

// Made once and kept to the end: SQLite may open files through it until the
// process exits.
Registry* Make(int64_t map_bytes) {
  sqlite3_vfs* below = sqlite3_vfs_find(nullptr);
  if (!below || map_bytes <= 0) return nullptr;
  auto* r = new Registry;
  r->below = below;
  r->map_bytes = map_bytes;
  r->vfs = *below;
  r->vfs.szOsFile = static_cast<int>(RealOffset() + static_cast<size_t>(below->szOsFile));
  r->vfs.pNext = nullptr;
  r->vfs.zName = kName;
  r->vfs.pAppData = r;
  r->vfs.xOpen = &Open;
  r->vfs.xDelete = &Delete;
  r->vfs.xAccess = &Access;
  r->vfs.xFullPathname = &FullPathname;
  if (sqlite3_vfs_register(&r->vfs, 0) != SQLITE_OK) {
    delete r;
    return nullptr;
  }
  return r;
}

}  // namespace

const char* SharedMapVfs(int64_t map_bytes) {
  static Registry* const r = Make(map_bytes);
  return r ? kName : nullptr;
}

}  // namespace nq::data::driver
