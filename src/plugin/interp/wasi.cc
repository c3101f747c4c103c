#include "plugin/interp/wasi.h"

#include <sys/random.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace nq::plugin::interp {
namespace {

namespace wi = wabt::interp;
using wabt::Type;

// WASI errno values.
enum : uint32_t {
  kSuccess = 0,
  kBadf = 8,
  kFault = 21,
  kInval = 28,
  kIo = 29,
  kNosys = 52,
  kSpipe = 70,
};

using Args = const wi::Values&;
using Body = std::function<uint32_t(WasiState&, Args)>;

uint32_t U32(Args a, size_t i) { return a[i].Get<uint32_t>(); }

bool Put(WasiState& w, uint64_t ptr, const void* data, size_t n) {
  uint8_t* p = w.Span(ptr, n);
  if (!p) return false;
  std::memcpy(p, data, n);
  return true;
}
template <class T>
bool PutInt(WasiState& w, uint64_t ptr, T v) {
  return Put(w, ptr, &v, sizeof v);  // the host is little-endian, as WebAssembly is
}
template <class T>
bool GetInt(WasiState& w, uint64_t ptr, T& v) {
  uint8_t* p = w.Span(ptr, sizeof v);
  if (!p) return false;
  std::memcpy(&v, p, sizeof v);
  return true;
}

bool IsStdio(uint32_t fd) { return fd <= 2; }

// Gathers the iovec list at `iovs` (pairs of buf, len).
bool Iovecs(WasiState& w, uint32_t iovs, uint32_t count, std::vector<iovec>& out) {
  if (count > 1024) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t buf = 0, len = 0;
    if (!GetInt(w, uint64_t{iovs} + i * 8, buf) || !GetInt(w, uint64_t{iovs} + i * 8 + 4, len)) return false;
    uint8_t* p = w.Span(buf, len);
    if (!p) return false;
    out.push_back({p, len});
  }
  return true;
}

uint32_t FdWrite(WasiState& w, Args a) {
  const uint32_t fd = U32(a, 0);
  if (fd != 1 && fd != 2) return fd == 0 ? kInval : kBadf;
  std::vector<iovec> v;
  if (!Iovecs(w, U32(a, 1), U32(a, 2), v)) return kFault;
  uint64_t total = 0;
  for (const iovec& io : v) {
    size_t at = 0;
    while (at < io.iov_len) {
      ssize_t n = ::write(static_cast<int>(fd), static_cast<char*>(io.iov_base) + at, io.iov_len - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return kIo;
      at += static_cast<size_t>(n);
    }
    total += io.iov_len;
  }
  return PutInt<uint32_t>(w, U32(a, 3), static_cast<uint32_t>(total)) ? kSuccess : kFault;
}

uint32_t FdRead(WasiState& w, Args a) {
  const uint32_t fd = U32(a, 0);
  if (fd != 0) return IsStdio(fd) ? kInval : kBadf;
  std::vector<iovec> v;
  if (!Iovecs(w, U32(a, 1), U32(a, 2), v)) return kFault;
  ssize_t n;
  do {
    n = ::readv(0, v.data(), static_cast<int>(v.size()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return kIo;
  return PutInt<uint32_t>(w, U32(a, 3), static_cast<uint32_t>(n)) ? kSuccess : kFault;
}

uint32_t FdFdstatGet(WasiState& w, Args a) {
  if (!IsStdio(U32(a, 0))) return kBadf;
  uint8_t st[24] = {};
  st[0] = 2;  // character device
  const uint64_t rights = 0x1fffffff;
  std::memcpy(st + 8, &rights, 8);
  return Put(w, U32(a, 1), st, sizeof st) ? kSuccess : kFault;
}

uint32_t FdFilestatGet(WasiState& w, Args a) {
  if (!IsStdio(U32(a, 0))) return kBadf;
  uint8_t st[64] = {};
  st[16] = 2;  // character device
  return Put(w, U32(a, 1), st, sizeof st) ? kSuccess : kFault;
}

bool ClockNow(uint32_t id, uint64_t& out) {
  clockid_t c;
  switch (id) {
    case 0: c = CLOCK_REALTIME; break;
    case 1: c = CLOCK_MONOTONIC; break;
    case 2: c = CLOCK_PROCESS_CPUTIME_ID; break;
    case 3: c = CLOCK_THREAD_CPUTIME_ID; break;
    default: return false;
  }
  timespec ts;
  ::clock_gettime(c, &ts);
  out = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  return true;
}

uint32_t ClockTimeGet(WasiState& w, Args a) {
  uint64_t now = 0;
  if (!ClockNow(U32(a, 0), now)) return kInval;
  return PutInt<uint64_t>(w, U32(a, 2), now) ? kSuccess : kFault;
}

uint32_t ClockResGet(WasiState& w, Args a) {
  uint64_t now = 0;
  if (!ClockNow(U32(a, 0), now)) return kInval;
  return PutInt<uint64_t>(w, U32(a, 1), 1) ? kSuccess : kFault;
}

uint32_t RandomGet(WasiState& w, Args a) {
  uint8_t* p = w.Span(U32(a, 0), U32(a, 1));
  if (!p) return kFault;
  size_t at = 0, n = U32(a, 1);
  while (at < n) {
    ssize_t r = ::getrandom(p + at, n - at, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return kIo;
    at += static_cast<size_t>(r);
  }
  return kSuccess;
}

// Sizes of the empty argument and environment lists.
uint32_t ZeroSizes(WasiState& w, Args a) {
  return PutInt<uint32_t>(w, U32(a, 0), 0) && PutInt<uint32_t>(w, U32(a, 1), 0) ? kSuccess : kFault;
}

// Subscriptions of 48 bytes in, events of 32 bytes out. Descriptor
// subscriptions are ready at once; otherwise the call sleeps until the
// earliest clock (the host ends the process at the call's deadline).
uint32_t PollOneoff(WasiState& w, Args a) {
  const uint32_t in = U32(a, 0), out = U32(a, 1), n = U32(a, 2);
  if (n == 0) return kInval;
  if (n > 4096 || !w.Span(in, uint64_t{n} * 48) || !w.Span(out, uint64_t{n} * 32)) return kFault;
  struct Sub {
    uint64_t userdata;
    uint8_t tag;
    uint32_t clock_or_fd;
    uint64_t timeout;
    uint16_t flags;
  };
  std::vector<Sub> subs(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t base = in + uint64_t{i} * 48;
    Sub& s = subs[i];
    (void)GetInt(w, base, s.userdata);
    (void)GetInt(w, base + 8, s.tag);
    (void)GetInt(w, base + 16, s.clock_or_fd);
    (void)GetInt(w, base + 24, s.timeout);
    (void)GetInt(w, base + 40, s.flags);
  }
  auto event = [&](uint32_t slot, const Sub& s, uint16_t err) {
    uint8_t ev[32] = {};
    std::memcpy(ev, &s.userdata, 8);
    std::memcpy(ev + 8, &err, 2);
    ev[10] = s.tag;
    (void)Put(w, out + uint64_t{slot} * 32, ev, sizeof ev);
  };
  uint32_t count = 0;
  for (const Sub& s : subs) {
    if (s.tag == 1 || s.tag == 2) event(count++, s, IsStdio(s.clock_or_fd) ? uint16_t{0} : uint16_t{kBadf});
  }
  if (count == 0) {
    // The earliest clock, as a wait from now.
    uint64_t wait = std::numeric_limits<uint64_t>::max();
    int first = -1;
    for (uint32_t i = 0; i < n; ++i) {
      const Sub& s = subs[i];
      if (s.tag != 0) {
        event(count++, s, kInval);
        continue;
      }
      uint64_t now = 0;
      if (!ClockNow(s.clock_or_fd, now)) {
        event(count++, s, kInval);
        continue;
      }
      uint64_t d = (s.flags & 1) ? (s.timeout > now ? s.timeout - now : 0) : s.timeout;
      if (d < wait) {
        wait = d;
        first = static_cast<int>(i);
      }
    }
    if (first >= 0 && count == 0) {
      timespec ts{static_cast<time_t>(wait / 1000000000u), static_cast<long>(wait % 1000000000u)};
      while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
      event(count++, subs[static_cast<size_t>(first)], 0);
    }
  }
  return PutInt<uint32_t>(w, U32(a, 3), count) ? kSuccess : kFault;
}

struct Def {
  const char* name;
  const char* sig;  // params ":" results; i = i32, I = i64
  Body body;
};

// For functions on descriptors: none but the three streams exist.
Body OnFd(uint32_t stdio_answer) {
  return [stdio_answer](WasiState&, Args a) { return IsStdio(U32(a, 0)) ? stdio_answer : uint32_t{kBadf}; };
}
Body Answer(uint32_t v) {
  return [v](WasiState&, Args) { return v; };
}

const std::vector<Def>& Table() {
  static const std::vector<Def> defs = {
      {"args_get", "ii:i", Answer(kSuccess)},
      {"args_sizes_get", "ii:i", ZeroSizes},
      {"environ_get", "ii:i", Answer(kSuccess)},
      {"environ_sizes_get", "ii:i", ZeroSizes},
      {"clock_res_get", "ii:i", ClockResGet},
      {"clock_time_get", "iIi:i", ClockTimeGet},
      {"fd_advise", "iIIi:i", OnFd(kSuccess)},
      {"fd_allocate", "iII:i", OnFd(kNosys)},
      {"fd_close", "i:i", OnFd(kSuccess)},
      {"fd_datasync", "i:i", OnFd(kInval)},
      {"fd_fdstat_get", "ii:i", FdFdstatGet},
      {"fd_fdstat_set_flags", "ii:i", OnFd(kNosys)},
      {"fd_fdstat_set_rights", "iII:i", OnFd(kNosys)},
      {"fd_filestat_get", "ii:i", FdFilestatGet},
      {"fd_filestat_set_size", "iI:i", OnFd(kNosys)},
      {"fd_filestat_set_times", "iIIi:i", OnFd(kNosys)},
      {"fd_pread", "iiiIi:i", OnFd(kSpipe)},
      {"fd_prestat_get", "ii:i", Answer(kBadf)},  // no pre-opened directories
      {"fd_prestat_dir_name", "iii:i", Answer(kBadf)},
      {"fd_pwrite", "iiiIi:i", OnFd(kSpipe)},
      {"fd_read", "iiii:i", FdRead},
      {"fd_readdir", "iiiIi:i", OnFd(kBadf)},
      {"fd_renumber", "ii:i", OnFd(kNosys)},
      {"fd_seek", "iIii:i", OnFd(kSpipe)},
      {"fd_sync", "i:i", OnFd(kInval)},
      {"fd_tell", "ii:i", OnFd(kSpipe)},
      {"fd_write", "iiii:i", FdWrite},
      {"path_create_directory", "iii:i", Answer(kBadf)},
      {"path_filestat_get", "iiiii:i", Answer(kBadf)},
      {"path_filestat_set_times", "iiiiIIi:i", Answer(kBadf)},
      {"path_link", "iiiiiii:i", Answer(kBadf)},
      {"path_open", "iiiiiIIii:i", Answer(kBadf)},
      {"path_readlink", "iiiiii:i", Answer(kBadf)},
      {"path_remove_directory", "iii:i", Answer(kBadf)},
      {"path_rename", "iiiiii:i", Answer(kBadf)},
      {"path_symlink", "iiiii:i", Answer(kBadf)},
      {"path_unlink_file", "iii:i", Answer(kBadf)},
      {"poll_oneoff", "iiii:i", PollOneoff},
      {"proc_exit", "i:", nullptr},
      {"proc_raise", "i:i", Answer(kNosys)},
      {"sched_yield", ":i", Answer(kSuccess)},
      {"random_get", "ii:i", RandomGet},
      {"sock_accept", "iii:i", Answer(kNosys)},
      {"sock_recv", "iiiiii:i", Answer(kNosys)},
      {"sock_send", "iiiii:i", Answer(kNosys)},
      {"sock_shutdown", "ii:i", Answer(kNosys)},
  };
  return defs;
}

wi::ValueTypes Types(std::string_view s) {
  wi::ValueTypes out;
  for (char c : s) out.push_back(c == 'I' ? Type(Type::I64) : Type(Type::I32));
  return out;
}

}  // namespace

uint8_t* WasiState::Span(uint64_t ptr, uint64_t len) {
  if (!memory_) return nullptr;
  const uint64_t size = memory_->ByteSize();
  if (ptr > size || len > size - ptr) return nullptr;
  return memory_->UnsafeData() + ptr;
}

wi::Ref WasiState::Import(const wi::ImportType& it) {
  if (it.module != "wasi_snapshot_preview1" || it.type->kind != wabt::ExternalKind::Func) return wi::Ref::Null;
  for (const Def& d : Table()) {
    if (it.name != d.name) continue;
    std::string_view sig = d.sig;
    const size_t colon = sig.find(':');
    wi::FuncType type(Types(sig.substr(0, colon)), Types(sig.substr(colon + 1)));
    wi::HostFunc::Callback cb;
    if (!d.body) {  // proc_exit ends the run through a trap the caller recognises
      cb = [this](wi::Thread&, const wi::Values& p, wi::Values&, wi::Trap::Ptr* trap) {
        Exit(static_cast<int>(p[0].Get<uint32_t>()));
        *trap = wi::Trap::New(store_, "proc_exit");
        return wabt::Result::Error;
      };
    } else {
      cb = [this, body = d.body](wi::Thread&, const wi::Values& p, wi::Values& r, wi::Trap::Ptr*) {
        const uint32_t err = body(*this, p);
        r.resize(1);
        r[0] = wi::Value::Make(err);
        return wabt::Result::Ok;
      };
    }
    funcs_.push_back(wi::HostFunc::New(store_, std::move(type), std::move(cb)));
    return funcs_.back().ref();
  }
  return wi::Ref::Null;
}

}  // namespace nq::plugin::interp
