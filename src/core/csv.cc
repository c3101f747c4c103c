/*
 * Parses one record per Read call straight from the input view: empty lines are skipped, each turn
 * of the main loop takes one field, and pos_ ends up past the record. A quoting error abandons the
 * rest of the line it occurs on. An oversized record is still parsed to its end with its data
 * thrown away, so the next call starts at a real record boundary.
 */
#include "core/csv.h"

#include "core/unicode_space.h"

#include <fmt/format.h>

#include <memory>

namespace nq {

const Error& CsvEOF() {
  static const Error eof = NewError("EOF");
  return eof;
}

std::string CsvError::Message() const {
  switch (kind_) {
    case Kind::kFieldCount:
      return fmt::format("record on line {}: wrong number of fields", start_line_);
    case Kind::kTooLarge:
      return fmt::format("record on line {}: {}", start_line_, detail_);
    case Kind::kBareQuote:
    case Kind::kQuote:
      break;
  }
  std::string_view what = kind_ == Kind::kBareQuote ? "bare \" in non-quoted field"
                                                    : "extraneous or missing \" in quoted field";
  // A quoted field can span lines, so the fault may lie below the line where the record began.
  if (start_line_ != line_) {
    return fmt::format("record on line {}; parse error on line {}, column {}: {}", start_line_, line_, column_,
                       what);
  }
  return fmt::format("parse error on line {}, column {}: {}", line_, column_, what);
}

CsvReader::CsvReader(std::string_view input, CsvOptions opts) : in_(input), opts_(opts) {}

// A line ends at LF, at CRLF, or at the end of the input (a CR just before the
// end is dropped).
bool CsvReader::AtLineEnd(size_t p) const {
  if (p >= in_.size()) return true;
  if (in_[p] == '\n') return true;
  // A CR followed by anything else is ordinary data.
  return in_[p] == '\r' && (p + 1 == in_.size() || in_[p + 1] == '\n');
}

// The one place that advances line_ and line_start_, so a line break must be crossed here or later
// error positions would be off.
size_t CsvReader::SkipLineEnd(size_t p) {
  if (p >= in_.size()) return p;
  if (in_[p] == '\r') ++p;
  if (p < in_.size() && in_[p] == '\n') {
    ++p;
    ++line_;
    line_start_ = p;
  }
  return p;
}

void CsvReader::SkipRestOfLine() {
  while (pos_ < in_.size() && in_[pos_] != '\n') ++pos_;
  pos_ = SkipLineEnd(pos_);
}

// The first breach of a limit sets too_large_ for the whole record, and later calls return at
// once, so memory stays bounded while Read scans on. A field of exactly the maximum size still
// fits.
bool CsvReader::Append(std::string& field, std::string_view bytes) {
  if (too_large_) return false;
  if (field.size() + bytes.size() > opts_.max_field_bytes) {
    too_large_detail_ = fmt::format("field longer than {} bytes", opts_.max_field_bytes);
  } else if (record_bytes_ + bytes.size() > opts_.max_record_bytes) {
    too_large_detail_ = fmt::format("record longer than {} bytes", opts_.max_record_bytes);
  } else {
    field.append(bytes);
    record_bytes_ += bytes.size();
    return true;
  }
  too_large_ = true;
  // Swapping releases the buffer, which clear() would normally keep.
  std::string().swap(field);
  return false;
}

Error CsvReader::Read(std::vector<std::string>& out) {
  out.clear();
  const size_t n = in_.size();
  while (pos_ < n && AtLineEnd(pos_)) pos_ = SkipLineEnd(pos_);  // empty lines
  if (pos_ >= n) return CsvEOF();

  record_line_ = line_;
  record_bytes_ = 0;
  too_large_ = false;
  std::vector<std::string> fields;
  // Line and column are taken before SkipRestOfLine moves the counters. A fault four bytes after
  // line_start_ is column 5.
  auto fail = [&](CsvError::Kind kind, size_t at) {
    int column = static_cast<int>(at - line_start_) + 1;
    int line = line_;
    pos_ = at;
    SkipRestOfLine();
    return Error(std::make_shared<CsvError>(kind, record_line_, line, column));
  };

  size_t p = pos_;
  // A separator leaves `more` set, so "a," yields two fields, the second one empty.
  for (bool more = true; more;) {
    if (opts_.trim_leading_space) {
      // The separator is tested before white space; otherwise a tab separator would be trimmed
      // away along with the empty fields it delimits.
      while (p < n && in_[p] != opts_.comma && !AtLineEnd(p)) {
        size_t len = SpaceLenAt(in_, p);
        if (len == 0) break;
        p += len;
      }
    }
    std::string field;
    if (p < n && in_[p] == '"') {
      ++p;
      for (;;) {
        size_t q = p;
        while (q < n && in_[q] != '"' && in_[q] != '\n' && in_[q] != '\r') ++q;
        Append(field, in_.substr(p, q - p));
        p = q;
        if (p >= n) return fail(CsvError::Kind::kQuote, p);
        // The quote was never closed. This test also keeps the in_[p + 1] below within bounds.
        if (in_[p] == '\r' && p + 1 == n) return fail(CsvError::Kind::kQuote, p);
        if (in_[p] == '\r' && in_[p + 1] != '\n') {
          Append(field, "\r");
          ++p;
        } else if (in_[p] != '"') {  // LF or CRLF inside the quotes: one LF
          Append(field, "\n");
          // Goes through SkipLineEnd so that lines inside quotes are counted.
          p = SkipLineEnd(p);
        } else if (p + 1 < n && in_[p + 1] == '"') {
          Append(field, "\"");
          p += 2;
        } else {
          ++p;
          if (p < n && in_[p] == opts_.comma) {
            ++p;
          } else if (AtLineEnd(p)) {
            more = false;
          } else {
            return fail(CsvError::Kind::kQuote, p);
          }
          break;
        }
      }
    } else {
      size_t q = p;
      while (q < n && in_[q] != opts_.comma && in_[q] != '"' && !AtLineEnd(q)) ++q;
      if (q < n && in_[q] == '"') return fail(CsvError::Kind::kBareQuote, q);
      Append(field, in_.substr(p, q - p));
      p = q;
      if (p < n && in_[p] == opts_.comma) {
        ++p;
      } else {
        more = false;
      }
    }
    if (!too_large_ && fields.size() >= opts_.max_fields) {
      too_large_ = true;
      too_large_detail_ = fmt::format("more than {} fields", opts_.max_fields);
    }
    if (too_large_) {
      // Fields gathered so far are freed too, and those that follow are parsed but not stored.
      std::vector<std::string>().swap(fields);
    } else {
      fields.push_back(std::move(field));
    }
  }
  pos_ = SkipLineEnd(p);

  if (too_large_) {
    return Error(std::make_shared<CsvError>(CsvError::Kind::kTooLarge, record_line_, record_line_, 1,
                                            too_large_detail_));
  }
  const int count = static_cast<int>(fields.size());
  // The first accepted record sets the count for the rest; a rejected one returns before reaching
  // this point.
  if (opts_.fields_per_record == 0) {
    opts_.fields_per_record = count;
  } else if (opts_.fields_per_record > 0 && count != opts_.fields_per_record) {
    // pos_ is already past the record, so the next call carries on after it.
    return Error(std::make_shared<CsvError>(CsvError::Kind::kFieldCount, record_line_, record_line_, 1));
  }
  out = std::move(fields);
  return {};
}

}  // namespace nq
