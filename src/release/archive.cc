/*
 * Unpacks a release archive held in memory and returns the bytes of its first regular file.
 * ExtractBinary picks the format from the last segment of the URL and hands over to the tar.xz or
 * the zip path. The tar path walks 512-byte headers over a forward-only xz decoder, so an entry
 * has to be read or skipped with its padding before the next header can be found; the zip path
 * goes by index through libzip. Both refuse a file larger than kMaxBinaryBytes.
 */
#include "release/archive.h"

#include "core/strings.h"

#include <fmt/format.h>
#include <lzma.h>
#include <zip.h>

#include <memory>

namespace nq::release {

namespace {

// An xz stream read in pieces: each read decodes straight into the
// caller's memory, so the executable is written once, into its own string.
class XzReader {
 public:
  // The decoder keeps a pointer into `in` and copies nothing, so the archive must outlive the
  // reader. UINT64_MAX switches off liblzma's memory limit.
  explicit XzReader(std::string_view in) {
    ok_ = lzma_stream_decoder(&s_, UINT64_MAX, 0) == LZMA_OK;
    s_.next_in = reinterpret_cast<const uint8_t*>(in.data());
    s_.avail_in = in.size();
  }
  // lzma_end accepts a stream that is still LZMA_STREAM_INIT, so this also holds when the decoder
  // did not start. Copies are deleted because two readers would free the same decoder state.
  ~XzReader() { lzma_end(&s_); }
  XzReader(const XzReader&) = delete;
  XzReader& operator=(const XzReader&) = delete;

  // Fills `n` bytes at `dst` (null: decoded and dropped); the bytes read,
  // fewer at the end of the stream.
  Result<size_t> Read(char* dst, size_t n) {
    if (!ok_) return NewError("xz reader: cannot start the decoder");
    char scratch[1 << 16];
    size_t got = 0;
    while (got < n && !ended_) {
      size_t want = dst ? n - got : std::min(n - got, sizeof scratch);
      s_.next_out = reinterpret_cast<uint8_t*>(dst ? dst + got : scratch);
      s_.avail_out = want;
      // LZMA_FINISH fits because the whole input is already in place; a truncated stream ends in
      // an error code here.
      lzma_ret rc = lzma_code(&s_, LZMA_FINISH);
      // Counted before rc is looked at, since the call that reports the end of the stream may have
      // produced bytes too.
      got += want - s_.avail_out;
      if (rc == LZMA_STREAM_END) {
        ended_ = true;
      } else if (rc == LZMA_FORMAT_ERROR) {
        return NewError("xz reader: xz: invalid header magic bytes");
      } else if (rc != LZMA_OK) {
        return Errorf("xz reader: xz: data is corrupt (code {})", static_cast<int>(rc));
      }
    }
    return got;
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ok_ = false;
  bool ended_ = false;
};

// Reads a tar number field. Leading spaces and NULs are skipped and one after a nonzero value ends
// it, so "0000644" and a NUL give 420. UINT64_MAX marks a bad digit; twelve octal digits stay
// below 2^36, so no readable size collides with it.
uint64_t Octal(std::string_view f) {
  uint64_t v = 0;
  for (char c : f) {
    if (c == 0 || c == ' ') {
      if (v) break;
      continue;
    }
    if (c < '0' || c > '7') return UINT64_MAX;
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

Result<std::string> ExtractTarXz(std::string_view archive) {
  XzReader xz(archive);
  std::string long_name;
  char h[512];
  while (true) {
    auto n = xz.Read(h, sizeof h);
    if (!n.ok()) return n.error();
    if (*n == 0) return NewError("tar.xz contained no regular files");
    if (*n < sizeof h) return NewError("tar next: unexpected EOF");
    std::string_view hv(h, sizeof h);
    // An all-zero block ends the archive. It is tested before the checksum, which it would fail:
    // its sum is 8 * 32 = 256, while its checksum field reads 0.
    if (hv.find_first_not_of('\0') == std::string_view::npos) return NewError("tar.xz contained no regular files");
    unsigned sum = 0;
    // The checksum's own eight bytes count as spaces, the others as unsigned values whatever the
    // sign of char.
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (Octal(hv.substr(148, 8)) != sum) return NewError("tar next: archive/tar: invalid tar header");
    uint64_t size = Octal(hv.substr(124, 12));
    if (size == UINT64_MAX) return NewError("tar next: archive/tar: invalid tar header");
    std::string name(hv.substr(0, 100).substr(0, hv.substr(0, 100).find('\0')));
    const char type = h[156];
    // Contents fill whole blocks: 513 bytes take 1024, 512 take 512 and 0 take none.
    const uint64_t padded = (size + 511) / 512 * 512;
    if (type == '0' || type == '\0') {
      if (!long_name.empty()) name = long_name;
      // Checked before the string is allocated, so a header cannot ask for more memory than the
      // cap.
      if (size > kMaxBinaryBytes) return Errorf("extracted {} exceeds {} byte cap", name, kMaxBinaryBytes);
      std::string out(size, '\0');
      auto got = xz.Read(out.data(), size);
      if (!got.ok()) return Errorf("read {}: {}", name, got.error().Message());
      if (*got < size) return Errorf("read {}: unexpected EOF", name);
      return out;
    }
    // An 'L' entry carries the name of the entry after it, which here serves error messages only.
    // One over 4096 bytes is skipped like other entries.
    if (type == 'L' && size <= 4096) {
      long_name.assign(padded, '\0');
      auto got = xz.Read(long_name.data(), padded);
      if (!got.ok()) return got.error();
      long_name.resize(std::min<size_t>(size, long_name.find('\0')));
      continue;
    }
    long_name.clear();
    auto skipped = xz.Read(nullptr, padded);
    if (!skipped.ok()) return skipped.error();
  }
}

Result<std::string> ExtractZip(std::string_view archive) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (!src) {
    std::string m = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Errorf("zip reader: {}", m);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    std::string m = zip_error_strerror(&err);
    zip_error_fini(&err);
    // A successful open takes over the source, a failed one leaves it to the caller.
    zip_source_free(src);
    return Errorf("zip reader: {}", m);
  }
  std::unique_ptr<zip_t, int (*)(zip_t*)> guard(z, zip_close);
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    std::string name = st.name ? st.name : "";
    if (!name.empty() && name.back() == '/') continue;
    if (st.size > kMaxBinaryBytes) return Errorf("extracted {} exceeds {} byte cap", name, kMaxBinaryBytes);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) return Errorf("open {} in zip: {}", name, zip_strerror(z));
    std::string out;
    char buf[1 << 16];
    zip_int64_t got;
    while ((got = zip_fread(f, buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<size_t>(got));
      // Counted while unpacking as well, so the cap does not rest on the size the zip declares.
      if (out.size() > kMaxBinaryBytes) {
        zip_fclose(f);
        return Errorf("extracted {} exceeds {} byte cap", name, kMaxBinaryBytes);
      }
    }
    // Copied before zip_fclose, which frees the handle the message belongs to.
    std::string ferr = got < 0 ? zip_file_strerror(f) : "";
    zip_fclose(f);
    if (got < 0) return Errorf("read {} from zip: {}", name, ferr);
    return out;
  }
  return NewError("zip contained no regular files");
}

// Trailing slashes and letter case do not matter: "dl/Tool.TAR.XZ/" gives "tool.tar.xz" and takes
// the tar path. The contents are not used to guess the format.
Result<std::string> ExtractBinary(std::string_view url, std::string_view archive) {
  std::string_view u = url;
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  size_t slash = u.rfind('/');
  std::string last = strings::Lower(slash == std::string_view::npos ? u : u.substr(slash + 1));
  auto ends = [&](std::string_view suf) {
    return last.size() >= suf.size() && last.compare(last.size() - suf.size(), suf.size(), suf) == 0;
  };
  if (ends(".tar.xz")) return ExtractTarXz(archive);
  if (ends(".zip")) return ExtractZip(archive);
  return Errorf("unsupported archive format for {} (want .tar.xz or .zip)", Quote(last));
}

}  // namespace nq::release
