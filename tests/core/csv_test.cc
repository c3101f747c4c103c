/*
 * Feeds whole texts to CsvReader and checks the records, the line each starts on, the error
 * messages and how reading resumes after a bad record. Most tests go through ReadAll, which turns
 * each outcome into one string, so a single list comparison covers fields, line numbers and errors
 * together. The last tests call Read directly: one at the end of input, the other with generated
 * records and random bytes, where no fixed list of results exists.
 */
#include "core/csv.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nq {
namespace {

// Every outcome of reading `in` to the end: a record as "<line>: f1|f2|…", a
// rejected record as "error: <message>".
std::vector<std::string> ReadAll(std::string_view in, CsvOptions opts = {}) {
  CsvReader r(in, opts);
  std::vector<std::string> out;
  std::vector<std::string> rec;
  // Bounds the loop so that a reader that stops advancing fails the test instead of hanging it.
  // Inputs given to this helper must therefore yield fewer than 1000 outcomes.
  for (int guard = 0; guard < 1000; ++guard) {
    Error err = r.Read(rec);
    // The end of input is itself an Error, so it has to be told apart before the general check
    // below.
    if (err.Is(CsvEOF())) return out;
    if (err) {
      // rec is reused from read to read, so this also shows that a rejected record leaves behind
      // neither its own fields nor those of the record before.
      EXPECT_TRUE(rec.empty());
      out.push_back("error: " + err.Message());
      continue;
    }
    std::string line = std::to_string(r.RecordLine()) + ":";
    for (size_t i = 0; i < rec.size(); ++i) line += (i ? "|" : " ") + rec[i];
    out.push_back(line);
  }
  ADD_FAILURE() << "reader did not reach the end";
  return out;
}

using Lines = std::vector<std::string>;

TEST(CsvReader, ReadsQuotedFieldsAndLineEnds) {
  struct Case {
    std::string name, in;
    Lines want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "a,b\nc,d\n", {"1: a|b", "2: c|d"}},
           {"no final line end", "a,b\nc,d", {"1: a|b", "2: c|d"}},
           {"crlf", "a,b\r\nc,d\r\n", {"1: a|b", "2: c|d"}},
           {"cr before the end dropped", "a,b\r", {"1: a|b"}},
           {"lone cr kept", "a\rb,c\n", {"1: a\rb|c"}},
           {"empty fields", ",\n, \n", {"1: |", "2: | "}},
           {"quoted comma and doubled quote", "\"a,b\",\"say \"\"hi\"\"\"\n", {"1: a,b|say \"hi\""}},
           {"empty quoted", "\"\",x\n", {"1: |x"}},
           {"newline inside quotes", "\"a\nb\",c\nd,e\n", {"1: a\nb|c", "3: d|e"}},
           {"crlf inside quotes reads as lf", "\"a\r\nb\",c\r\nd,e\r\n", {"1: a\nb|c", "3: d|e"}},
           {"empty lines skipped", "\n\r\na,b\n\n\nc,d\n\n", {"3: a|b", "6: c|d"}},
           {"quote inside quoted field only", "a,\"b\"\n", {"1: a|b"}},
           {"non-ascii kept", "ünï,☃\n", {"1: ünï|☃"}},
           {"empty input", "", {}},
           {"only line ends", "\n\r\n\n", {}},
       }) {
    EXPECT_EQ(ReadAll(c.in), c.want) << c.name;
  }
}

TEST(CsvReader, LeadingSpaceTrimmedOnlyWhenAsked) {
  CsvOptions trim;
  trim.trim_leading_space = true;
  // Trimming applies before the opening quote but not after the closing one. The closing quote is
  // in column 10, and the space in column 11 is reported as stray text.
  EXPECT_EQ(ReadAll("a,  \"b, c\" ,\t d \n", trim), Lines{"error: parse error on line 1, column 11: "
                                                           "extraneous or missing \" in quoted field"});
  // Trailing spaces stay, as in "d ", while the two-byte no-break space before "e" is trimmed. The
  // literal is split there because "e" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(ReadAll("a,  \"b, c\",\t d ,\xC2\xA0" "e,  \n", trim), Lines{"1: a|b, c|d |e|"});
  EXPECT_EQ(ReadAll("a, \"b\"\n"), Lines{"error: parse error on line 1, column 4: bare \" in non-quoted field"});
}

TEST(CsvReader, BadRecordsNameTheirLineAndReadingGoesOn) {
  struct Case {
    std::string name, in;
    Lines want;
  };
  // The message names the record's first line separately only when the error is on a later one.
  // Reading resumes after the line with the error, except for an unterminated quote, which
  // swallows the rest of the input, so no record follows it.
  for (const Case& c : std::vector<Case>{
           {"wrong field count",
            "h1,h2\na,b\nc\nd,e,f\ng,h\n",
            {"1: h1|h2", "2: a|b", "error: record on line 3: wrong number of fields",
             "error: record on line 4: wrong number of fields", "5: g|h"}},
           {"field count line after a multi-line field",
            "h1,h2\n\"a\nb\",c\nd\n",
            {"1: h1|h2", "2: a\nb|c", "error: record on line 4: wrong number of fields"}},
           {"bare quote",
            "h\nab\"c\nok\n",
            {"1: h", "error: parse error on line 2, column 3: bare \" in non-quoted field", "3: ok"}},
           {"text after closing quote",
            "h,i\n\"ab\"c,d\nx,y\n",
            {"1: h|i", "error: parse error on line 2, column 5: extraneous or missing \" in quoted field",
             "3: x|y"}},
           {"error on a later line of the record",
            "\"a\nb\"x\nc\n",
            {"error: record on line 1; parse error on line 2, column 3: extraneous or missing \" in quoted field",
             "3: c"}},
           {"unterminated quote",
            "h\n\"abc\nd\n",
            {"1: h", "error: record on line 2; parse error on line 4, column 1: extraneous or missing \" in "
                     "quoted field"}},
           {"unterminated quote with a cr at the end",
            "\"abc\r",
            {"error: parse error on line 1, column 5: extraneous or missing \" in quoted field"}},
       }) {
    EXPECT_EQ(ReadAll(c.in), c.want) << c.name;
  }
}

TEST(CsvReader, FieldCountRules) {
  CsvOptions any;
  // A negative count switches the check off. With the option left alone the first accepted record
  // sets the count, and a positive value binds even the first record.
  any.fields_per_record = -1;
  EXPECT_EQ(ReadAll("a\nb,c\n", any), (Lines{"1: a", "2: b|c"}));
  CsvOptions two;
  two.fields_per_record = 2;
  EXPECT_EQ(ReadAll("a\nb,c\n", two), (Lines{"error: record on line 1: wrong number of fields", "2: b|c"}));
  // A rejected first record does not fix the count.
  EXPECT_EQ(ReadAll("a\"\nb,c\nd,e\n"),
            (Lines{"error: parse error on line 1, column 2: bare \" in non-quoted field", "2: b|c", "3: d|e"}));
}

TEST(CsvReader, OversizedRecordsAreRejectedAndSkipped) {
  CsvOptions small;
  // Switched off so that records of different widths reach the size limits instead of failing the
  // field count.
  small.fields_per_record = -1;
  small.max_field_bytes = 4;
  small.max_record_bytes = 10;
  small.max_fields = 3;
  EXPECT_EQ(ReadAll("abcd,efgh\nabcde\n\"ab\ncde\",x\nok\n", small),
            (Lines{"1: abcd|efgh", "error: record on line 2: field longer than 4 bytes",
                   "error: record on line 3: field longer than 4 bytes", "5: ok"}));
  // Only field bytes count, not commas: 4 + 4 + 2 = 10 passes and 4 + 4 + 3 = 11 is refused.
  EXPECT_EQ(ReadAll("abcd,efgh,ij\nabcd,efgh,ijk\nx\n", small),
            (Lines{"1: abcd|efgh|ij", "error: record on line 2: record longer than 10 bytes", "3: x"}));
  EXPECT_EQ(ReadAll("a,b,c\na,b,c,d\n,,,,,,,,\"q\nq\"\nz\n", small),
            (Lines{"1: a|b|c", "error: record on line 2: more than 3 fields", "error: record on line 3: more than 3 fields",
                   "5: z"}));
}

TEST(CsvReader, EndOfInputIsEOF) {
  CsvReader r("");
  std::vector<std::string> rec;
  Error err = r.Read(rec);
  EXPECT_TRUE(err.Is(CsvEOF()));
  EXPECT_EQ(err.Message(), "EOF");
  // Reading past the end is repeatable and keeps giving the same answer.
  EXPECT_TRUE(r.Read(rec).Is(CsvEOF()));
}

// Random records written with quoting where needed read back as written; random
// bytes never stall the reader or break its bounds.
TEST(CsvReader, RandomRecordsRoundTripAndGarbageStaysBounded) {
  std::mt19937 rng(20240305);
  // Yields 0 to n - 1, so n must be above zero.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // There is no "\r" here on purpose of the comparison: a CRLF inside quotes reads back as a plain
  // "\n", and the field would differ from the one written.
  const std::vector<std::string> alphabet{"a", "b", ",", "\"", "\n", " ", "\xC3\xA9"};
  for (int round = 0; round < 300; ++round) {
    std::vector<std::vector<std::string>> records(1 + pick(5), std::vector<std::string>(1 + pick(4)));
    std::string text;
    for (auto& rec : records) {
      for (size_t i = 0; i < rec.size(); ++i) {
        for (int k = pick(6); k > 0; --k) rec[i] += alphabet[pick(static_cast<int>(alphabet.size()))];
        // A record of one empty field must be quoted, since it would otherwise be an empty line,
        // which the reader skips.
        bool quote = rec[i].find_first_of(",\"\n") != std::string::npos || (rec.size() == 1 && rec[i].empty());
        std::string field = rec[i];
        if (quote) {
          std::string q = "\"";
          for (char c : field) q += c == '"' ? std::string("\"\"") : std::string(1, c);
          field = q + "\"";
        }
        text += (i ? "," : "") + field;
      }
      text += pick(2) ? "\r\n" : "\n";
    }
    CsvOptions opts;
    opts.fields_per_record = -1;
    CsvReader r(text, opts);
    std::vector<std::string> got;
    for (const auto& want : records) {
      Error err = r.Read(got);
      ASSERT_FALSE(err) << err.Message() << " in " << Quote(text);
      EXPECT_EQ(got, want) << Quote(text);
    }
    EXPECT_TRUE(r.Read(got).Is(CsvEOF())) << Quote(text);
  }

  // Bytes are drawn one at a time, so the two bytes of the no-break space also turn up alone, as
  // invalid UTF-8.
  const std::string bytes = "ab,\"\r\n \xC2\xA0";
  CsvOptions small;
  small.trim_leading_space = true;
  small.max_field_bytes = 8;
  small.max_record_bytes = 16;
  small.max_fields = 4;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int k = pick(200); k > 0; --k) text += bytes[pick(static_cast<int>(bytes.size()))];
    CsvReader r(text, small);
    std::vector<std::string> got;
    int reads = 0;
    Error err;
    while (!(err = r.Read(got)).Is(CsvEOF())) {
      // Every read, rejected or not, has to consume at least one byte, so there can be no more
      // reads than bytes.
      ASSERT_LE(++reads, static_cast<int>(text.size())) << Quote(text);
      EXPECT_LE(got.size(), small.max_fields);
      size_t total = 0;
      for (const auto& f : got) {
        EXPECT_LE(f.size(), small.max_field_bytes);
        total += f.size();
      }
      EXPECT_LE(total, small.max_record_bytes);
      if (err) {
        EXPECT_NE(err.As<CsvError>(), nullptr) << err.Message();
      }
    }
  }
}

}  // namespace
}  // namespace nq
