// Standard process metrics for the exposition, read from /proc.
#include "core/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace nq::metrics {
namespace {

// Reads key by key up to btime, the boot time in Unix seconds; 0 when the file cannot be read or
// has no such key.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double v = 0;
      in >> v;
      return v;
    }
    // Drops the rest of the line, so that the next read starts on a key and not on one of this
    // line's values.
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    --n;  // the directory stream itself
  }
  return n;
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats st;
  rlimit lim{};
  // Both descriptor values are set before the stat file is read, so an early return with ok still
  // false carries them too.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) st.max_fds = static_cast<double>(lim.rlim_cur);
  st.open_fds = OpenFds();
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return st;
  // The command name may hold blanks; fields resume after its closing parenthesis.
  size_t close = line.rfind(')');
  // The search runs from the right because the name may itself hold a parenthesis; the bound keeps
  // substr from throwing on a line cut short.
  if (close == std::string::npos || close + 2 > line.size()) return st;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  std::string tok;
  while (rest >> tok) f.push_back(tok);
  // f[0] is field 3 (state): utime=14, stime=15, threads=20, starttime=22, vsize=23, rss=24.
  if (f.size() < 22) return st;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // An index is the field number less 3: utime, field 14, is f[11]. Times count clock ticks, so
  // 250 ticks at 100 a second are 2.5 seconds.
  st.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  st.threads = std::stoi(f[17]);
  st.start_time = BootTime() + std::stod(f[19]) / ticks;
  st.virtual_bytes = std::stod(f[20]);
  // rss counts pages, unlike vsize, which is already in bytes.
  st.resident_bytes = std::stod(f[21]) * static_cast<double>(sysconf(_SC_PAGESIZE));
  st.ok = true;
  return st;
}

// Families go out in name order, so the two descriptor gauges, written even when ok is false,
// split the guarded ones.
void WriteProcessMetrics(std::string& out) {
  ProcessStats st = ReadProcessStats();
  if (st.ok) WriteFamily(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", st.cpu_seconds);
  WriteFamily(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", st.max_fds);
  WriteFamily(out, "process_open_fds", "gauge", "Number of open file descriptors.", st.open_fds);
  if (st.ok) {
    WriteFamily(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", st.resident_bytes);
    WriteFamily(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.", st.start_time);
    WriteFamily(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", st.virtual_bytes);
  }
}

}  // namespace nq::metrics
