// One memory map of a database file for every connection that reads it.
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
// The VFS named here sits over SQLite's default one: its database files
// share one read-only map per file (by device and inode), made when the first
// connection opens the file and undone when the last closes it. A page is
// handed out of the map only where the file holds it (the size is looked up
// again, through the connection's own descriptor, when a page lies past the
// size last seen); anything else is read as without a map. SQLite fetches
// only pages its read transaction may see, which its locks keep in the file,
// so no handed-out page is ever past the file's end. `PRAGMA mmap_size`
// still decides, per connection, whether and how far the map is used (up to
// the size the map reserves).
//
// The map is made from a descriptor that is closed at once, while no
// connection of this VFS has the file open: closing a descriptor drops every
// POSIX lock the process holds on the file, so a descriptor of its own kept
// beside SQLite's would drop the connections' locks when it closed. A
// connection of the default VFS on the same file in the same process would
// lose its locks when a map is made; the server opens none.
//
// SQLite's list of VFSes is the process's own, so this one is registered once
// for the process, at the first call.
#pragma once

#include <cstdint>

namespace nq::data::driver {

// The name to open database files with (sqlite3_open_v2's last argument),
// mapping up to `map_bytes` of each file (the first call's value holds);
// nullptr when the VFS cannot be registered.
const char* SharedMapVfs(int64_t map_bytes);

}  // namespace nq::data::driver
