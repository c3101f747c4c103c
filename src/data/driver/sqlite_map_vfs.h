// One memory map of a database file for every connection of a pool.
//
// SQLite maps the file once per connection and, in WAL mode, drops that map
// at the start of every read transaction that follows a commit by anyone:
// under a steady writer every pooled reader unmaps and maps again the whole
// file (up to its map size) many times a second, and each new map faults its
// pages in again. The unmaps take the process's address-space lock for
// writing, so the other threads' page faults (allocations included) wait
// behind them, and the resident size counts the mapped pages once per
// connection.
//
// MapVfs is a VFS over the default one whose database files share one
// read-only map per file, made when the first connection opens the file and
// undone when the last closes it. A page is handed out of the map only where
// the file holds it (the size is looked up again when a page lies past the
// size last seen); anything else is read as without a map. SQLite fetches
// only pages its read transaction may see, which its locks keep in the file,
// so no handed-out page is ever past the file's end. `PRAGMA mmap_size`
// still decides, per connection, whether and how far the map is used (up to
// the size the map reserves).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nq::data::driver {

class MapVfs {
 public:
  // Registers a VFS (not the default) over SQLite's default one, mapping up
  // to `map_bytes` of each database file; nullptr when it cannot.
  static std::unique_ptr<MapVfs> Register(int64_t map_bytes);
  // Unregisters it. Files it opened may still be open: they keep their map.
  ~MapVfs();
  MapVfs(const MapVfs&) = delete;
  MapVfs& operator=(const MapVfs&) = delete;

  // The name to open connections with (sqlite3_open_v2's last argument).
  const char* name() const;
  // Maps of database files made so far (a test's view of the sharing).
  int64_t maps_made() const;

  struct State;

 private:
  explicit MapVfs(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace nq::data::driver
