#include "data/driver/sqlite_map_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>

namespace nq::data::driver {

namespace {

// The shared map of one database file.
struct FileMap {
  int fd = -1;  // a read-only descriptor of its own
  dev_t dev = 0;
  ino_t ino = 0;
  uint8_t* base = nullptr;
  int64_t reserved = 0;          // bytes of address space mapped
  std::atomic<int64_t> size{0};  // bytes the file was last seen to hold

  ~FileMap() {
    if (base) munmap(base, static_cast<size_t>(reserved));
    if (fd >= 0) close(fd);
  }

  // Whether the file holds [0, end), looking its size up again when the
  // size last seen is short of it.
  bool Holds(int64_t end) {
    if (end <= size.load(std::memory_order_acquire)) return true;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    size.store(st.st_size, std::memory_order_release);
    return end <= st.st_size;
  }
};

// A database file: the default VFS's file behind it, and the shared map.
struct MapFile {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real;
  std::shared_ptr<FileMap> map;
  // The VFS, kept while its connection may still close its log through it.
  std::shared_ptr<const void> vfs;
  int64_t limit = 0;  // PRAGMA mmap_size of the connection
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<MapFile*>(f)->real; }

int Close(sqlite3_file* f) {
  auto* m = reinterpret_cast<MapFile*>(f);
  int rc = m->real->pMethods ? m->real->pMethods->xClose(m->real) : SQLITE_OK;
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
  if (op == SQLITE_FCNTL_MMAP_SIZE && m->map) {
    // The file behind keeps no map of its own.
    auto* v = static_cast<sqlite3_int64*>(arg);
    const int64_t wanted = *v;
    *v = m->limit;
    if (wanted >= 0) m->limit = std::min<int64_t>(wanted, m->map->reserved);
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
  if (m->map && end <= m->limit && m->map->Holds(end)) *pp = m->map->base + off;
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

}  // namespace

struct MapVfs::State {
  sqlite3_vfs vfs{};
  sqlite3_vfs* below = nullptr;
  std::string name;
  int64_t map_bytes = 0;
  std::mutex mu;
  std::map<std::string, std::weak_ptr<FileMap>> maps;  // by path
  std::atomic<int64_t> made{0};
  std::weak_ptr<State> self;

  // The map of the file at `path` (made when none is alive, or when the path
  // names another file than the live map's); nullptr when it cannot be made.
  std::shared_ptr<FileMap> MapOf(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return nullptr;
    std::lock_guard<std::mutex> lock(mu);
    std::weak_ptr<FileMap>& slot = maps[path];
    if (auto live = slot.lock(); live && live->dev == st.st_dev && live->ino == st.st_ino) return live;
    auto m = std::make_shared<FileMap>();
    m->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (m->fd < 0) return nullptr;
    struct stat own;
    if (fstat(m->fd, &own) != 0) return nullptr;
    m->dev = own.st_dev;
    m->ino = own.st_ino;
    m->size.store(own.st_size);
    void* p = mmap(nullptr, static_cast<size_t>(map_bytes), PROT_READ, MAP_SHARED, m->fd, 0);
    if (p == MAP_FAILED) return nullptr;
    m->base = static_cast<uint8_t*>(p);
    m->reserved = map_bytes;
    slot = m;
    made.fetch_add(1);
    return m;
  }

  static int Open(sqlite3_vfs* vfs, const char* path, sqlite3_file* f, int flags, int* out_flags) {
    auto* s = static_cast<State*>(vfs->pAppData);
    if (!path || !(flags & SQLITE_OPEN_MAIN_DB)) {
      // Logs, journals and temporary files are the default VFS's own files.
      return s->below->xOpen(s->below, path, f, flags, out_flags);
    }
    auto* m = new (f) MapFile;
    m->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + RealOffset());
    m->real->pMethods = nullptr;
    int rc = s->below->xOpen(s->below, path, m->real, flags, out_flags);
    if (rc != SQLITE_OK) {
      if (m->real->pMethods) m->real->pMethods->xClose(m->real);
      m->~MapFile();
      f->pMethods = nullptr;
      return rc;
    }
    // Without a map the file is read as by the default VFS.
    m->map = s->MapOf(path);
    m->vfs = s->self.lock();
    f->pMethods = &kMethods;
    return SQLITE_OK;
  }
  static sqlite3_vfs* Below(sqlite3_vfs* vfs) { return static_cast<State*>(vfs->pAppData)->below; }
  static int Delete(sqlite3_vfs* vfs, const char* path, int sync_dir) {
    return Below(vfs)->xDelete(Below(vfs), path, sync_dir);
  }
  static int Access(sqlite3_vfs* vfs, const char* path, int flags, int* out) {
    return Below(vfs)->xAccess(Below(vfs), path, flags, out);
  }
  static int FullPathname(sqlite3_vfs* vfs, const char* path, int n, char* out) {
    return Below(vfs)->xFullPathname(Below(vfs), path, n, out);
  }
};

std::unique_ptr<MapVfs> MapVfs::Register(int64_t map_bytes) {
  sqlite3_vfs* below = sqlite3_vfs_find(nullptr);
  if (!below || map_bytes <= 0) return nullptr;
  auto s = std::make_shared<State>();
  s->self = s;
  s->below = below;
  s->map_bytes = map_bytes;
  s->name = "nq-map-" + std::to_string(reinterpret_cast<uintptr_t>(s.get()));
  s->vfs = *below;
  s->vfs.szOsFile = static_cast<int>(RealOffset() + static_cast<size_t>(below->szOsFile));
  s->vfs.pNext = nullptr;
  s->vfs.zName = s->name.c_str();
  s->vfs.pAppData = s.get();
  s->vfs.xOpen = &State::Open;
  s->vfs.xDelete = &State::Delete;
  s->vfs.xAccess = &State::Access;
  s->vfs.xFullPathname = &State::FullPathname;
  if (sqlite3_vfs_register(&s->vfs, 0) != SQLITE_OK) return nullptr;
  return std::unique_ptr<MapVfs>(new MapVfs(std::move(s)));
}

MapVfs::MapVfs(std::shared_ptr<State> s) : s_(std::move(s)) {}

MapVfs::~MapVfs() { sqlite3_vfs_unregister(&s_->vfs); }

const char* MapVfs::name() const { return s_->name.c_str(); }

int64_t MapVfs::maps_made() const { return s_->made.load(); }

}  // namespace nq::data::driver
