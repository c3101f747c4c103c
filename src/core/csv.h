// A reader of comma-separated values with RFC 4180 quoting: fields in double
// quotes may hold the separator, line breaks and doubled quotes; records end
// with LF or CRLF (CRLF inside a quoted field reads as LF); empty lines are
// skipped. Quoting is strict: a quote inside an unquoted field, or a closing
// quote followed by anything but the separator or the line end, is an error.
//
// A bad record is reported as an error that names its line, and reading goes
// on with the next record. Fields and records are bounded, so hostile input
// cannot make one record take unbounded memory.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nq {

struct CsvOptions {
  char comma = ',';
  // Skip white space at the start of every field (before an opening quote too).
  bool trim_leading_space = false;
  // 0: every record must have as many fields as the first good one; a positive
  // count: exactly that many; negative: any number.
  int fields_per_record = 0;
  size_t max_field_bytes = size_t{1} << 20;
  size_t max_record_bytes = size_t{8} << 20;
  size_t max_fields = 10000;
};

// The end of the input; its message is "EOF".
const Error& CsvEOF();

// A record the reader rejected.
class CsvError : public ErrorBase {
 public:
  enum class Kind { kFieldCount, kBareQuote, kQuote, kTooLarge };

  CsvError(Kind kind, int start_line, int line, int column, std::string detail = {})
      : kind_(kind), start_line_(start_line), line_(line), column_(column), detail_(std::move(detail)) {}

  // "record on line 4: wrong number of fields",
  // "parse error on line 2, column 5: bare \" in non-quoted field",
  // "record on line 2; parse error on line 3, column 1: ..." when the record began earlier.
  std::string Message() const override;
  const char* TypeName() const override { return "*csv.ParseError"; }

  Kind kind() const { return kind_; }
  int start_line() const { return start_line_; }  // where the record began
  int line() const { return line_; }              // where the fault is
  int column() const { return column_; }          // 1-based byte column

 private:
  Kind kind_;
  int start_line_, line_, column_;
  std::string detail_;
};

class CsvReader {
 public:
  // `input` must outlive the reader.
  explicit CsvReader(std::string_view input, CsvOptions opts = {});

  // Reads the next record into `out`. Returns no error on success, CsvEOF() at
  // the end of the input, or a CsvError for a rejected record (then `out` is
  // empty and the next call reads on after it).
  Error Read(std::vector<std::string>& out);

  // The line on which the record last read began (1-based).
  int RecordLine() const { return record_line_; }
  // How many bytes of the input have been read.
  size_t Offset() const { return pos_; }

 private:
  bool AtLineEnd(size_t p) const;
  size_t SkipLineEnd(size_t p);
  void SkipRestOfLine();
  bool Append(std::string& field, std::string_view bytes);

  std::string_view in_;
  CsvOptions opts_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
  int record_line_ = 0;
  size_t record_bytes_ = 0;
  bool too_large_ = false;
  std::string too_large_detail_;
};

}  // namespace nq
