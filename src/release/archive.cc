#include "release/archive.h"

#include "core/strings.h"

#include <fmt/format.h>
#include <lzma.h>
#include <zip.h>

#include <memory>

namespace nq::release {

namespace {

// Decompresses an xz stream, stopping once `limit` bytes are out.
Result<std::string> Unxz(std::string_view in, size_t limit) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK) return NewError("xz reader: cannot start the decoder");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
  s.next_in = reinterpret_cast<const uint8_t*>(in.data());
  s.avail_in = in.size();
  std::string out;
  char buf[1 << 16];
  while (true) {
    s.next_out = reinterpret_cast<uint8_t*>(buf);
    s.avail_out = sizeof buf;
    lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    out.append(buf, sizeof buf - s.avail_out);
    if (out.size() > limit) return out;
    if (rc == LZMA_STREAM_END) return out;
    if (rc == LZMA_FORMAT_ERROR) return NewError("xz reader: xz: invalid header magic bytes");
    if (rc != LZMA_OK) return Errorf("xz reader: xz: data is corrupt (code {})", static_cast<int>(rc));
  }
}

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
  // The archive plus one header and one byte more than the cap is all a
  // first regular file within the cap can need... but a directory header
  // may come first, so the limit is generous and the cap checked below.
  auto tar = Unxz(archive, kMaxBinaryBytes + (size_t{64} << 20));
  if (!tar.ok()) return tar.error();
  std::string_view t = *tar;
  size_t pos = 0;
  std::string long_name;
  while (true) {
    if (pos + 512 > t.size()) {
      if (pos >= t.size()) return NewError("tar.xz contained no regular files");
      return NewError("tar next: unexpected EOF");
    }
    std::string_view h = t.substr(pos, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) return NewError("tar.xz contained no regular files");
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (Octal(h.substr(148, 8)) != sum) return NewError("tar next: archive/tar: invalid tar header");
    uint64_t size = Octal(h.substr(124, 12));
    if (size == UINT64_MAX) return NewError("tar next: archive/tar: invalid tar header");
    std::string name(h.substr(0, 100).substr(0, h.substr(0, 100).find('\0')));
    char type = h[156];
    pos += 512;
    if (type == '0' || type == '\0') {
      if (!long_name.empty()) name = long_name;
      if (size > kMaxBinaryBytes) return Errorf("extracted {} exceeds {} byte cap", name, kMaxBinaryBytes);
      if (pos + size > t.size()) return Errorf("read {}: unexpected EOF", name);
      return std::string(t.substr(pos, size));
    }
    if (type == 'L' && pos + size <= t.size()) {
      long_name = std::string(t.substr(pos, size));
      long_name.resize(std::min(long_name.size(), long_name.find('\0')));
    } else {
      long_name.clear();
    }
    pos += (size + 511) / 512 * 512;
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
      if (out.size() > kMaxBinaryBytes) {
        zip_fclose(f);
        return Errorf("extracted {} exceeds {} byte cap", name, kMaxBinaryBytes);
      }
    }
    std::string ferr = got < 0 ? zip_file_strerror(f) : "";
    zip_fclose(f);
    if (got < 0) return Errorf("read {} from zip: {}", name, ferr);
    return out;
  }
  return NewError("zip contained no regular files");
}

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
