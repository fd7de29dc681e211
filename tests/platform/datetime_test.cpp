/*
 * Checks the pytext date helpers against texts produced by the reference language. strptime
 * results are compared through db_datetime in UTC, and rejected inputs must throw ValueError with
 * the language's own messages. The tests also cover str_datetime, db_datetime, parse_db_datetime,
 * rfc822 and strftime. The helper at() builds exact UTC time points, so each written text can be
 * compared and read back. Every test is table-driven, and each failure message names the text and
 * format involved.
 */
#include "platform/datetime.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pytext = qvn::platform::pytext;
using pytext::TimePoint;

namespace {

// Builds a UTC TimePoint from calendar fields, with time-of-day parts defaulting to zero, so
// at(2024, 6, 3) is midnight that day and at(2024, 6, 3, 10, 0, 0, 500000) is 10:00:00.5.
TimePoint at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, long us = 0) {
  // The time parts are added as chrono durations after midnight of the date, so an oversized part
  // would roll over, e.g. hours{25} would land on the next day.
  return date::sys_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours{hh} +
         std::chrono::minutes{mm} + std::chrono::seconds{ss} + std::chrono::microseconds{us};
}

// Expected texts below were taken from the reference language's own
// strptime(), strftime() and str() of a datetime.

// ------------------------------------------------------------------ strptime

struct ParseCase {
  const char* text;
  const char* format;
  // A nullptr expected value turns the case into a check that strptime throws ValueError rather
  // than a text comparison.
  const char* expected;  // db_datetime of the result (UTC), or nullptr for ValueError
};

TEST(PytextStrptime, FollowsTheLanguageRules) {
  const char* date = "%Y-%m-%d";
  const char* stamp = "%Y-%m-%dT%H:%M:%S.%f";
  const char* zoned = "%Y-%m-%dT%H:%M:%S%z";
  // Some worked cases: "2024111" under %Y%m%d gives month 11 and day 1, while "2024123" gives
  // month 12 and day 3. For "+02:00:30.5", 10:00:00 minus 2:00:30.5 gives 07:59:29.5. "10:20"
  // takes the default date 1900-01-01, so "02-29" fails because 1900 is not a leap year.
  const ParseCase cases[] = {
      {"2021-03-05", date, "2021-03-05 00:00:00.000000"},
      {"2021-3-5", date, "2021-03-05 00:00:00.000000"},
      {"2024-06- 3", date, "2024-06-03 00:00:00.000000"},
      {"2020-02-29", date, "2020-02-29 00:00:00.000000"},
      {"2021-02-29", date, nullptr},
      {"2021-02-30", date, nullptr},
      {"2021-04-31", date, nullptr},
      {"21-03-05", date, nullptr},
      {"02021-03-05", date, nullptr},
      {"2021-03-05T00:00:00", date, nullptr},
      {"2021-03-05 00:00:00", date, nullptr},
      {"2021-03-05 ", date, nullptr},
      {" 2021-03-05", date, nullptr},
      {"", date, nullptr},
      {"2021-13-01", date, nullptr},
      {"2021-00-01", date, nullptr},
      {"2021-01-00", date, nullptr},
      {"0000-01-01", date, nullptr},
      {"2024-06-03T10:00:00.5", stamp, "2024-06-03 10:00:00.500000"},
      {"2024-06-03t10:00:00.123456", stamp, "2024-06-03 10:00:00.123456"},
      {"2024-6-3T1:2:3.000001", stamp, "2024-06-03 01:02:03.000001"},
      {"2024-06-03T23:59:59.999999", stamp, "2024-06-03 23:59:59.999999"},
      {"2024-06-03T10:00:00", stamp, nullptr},
      {"2024-06-03T10:00:00.", stamp, nullptr},
      {"2024-06-03T10:00:00.1234567", stamp, nullptr},
      {"2024-06-03T10:00:00.5Z", stamp, nullptr},
      {"2024-06-03T10:00:00.5+00:00", stamp, nullptr},
      {"2024-06-03T24:00:00.0", stamp, nullptr},
      {"2024-06-03T10:60:00.0", stamp, nullptr},
      {"2024-06-03T10:00:60.0", stamp, nullptr},
      {"2024-06-03T10:00:61.0", stamp, nullptr},
      {"2024-06-03 10:00:00.0", stamp, nullptr},
      {"2024-06-03 10:00", "%Y-%m-%d %H:%M", "2024-06-03 10:00:00.000000"},
      {"2024-06-03 \t 10:00", "%Y-%m-%d %H:%M", "2024-06-03 10:00:00.000000"},
      {"2024-06-0310:00", "%Y-%m-%d %H:%M", nullptr},
      {"20240603", "%Y%m%d", "2024-06-03 00:00:00.000000"},
      {"2024111", "%Y%m%d", "2024-11-01 00:00:00.000000"},
      {"2024123", "%Y%m%d", "2024-12-03 00:00:00.000000"},
      {"1000%", "%Y%%", "1000-01-01 00:00:00.000000"},
      {"100%", "%Y%%", nullptr},
      {"10:20", "%H:%M", "1900-01-01 10:20:00.000000"},
      {"02-29", "%m-%d", nullptr},
      {"2024-06-03T10:00:00+02:00", zoned, "2024-06-03 08:00:00.000000"},
      {"2024-06-03T10:00:00-0130", zoned, "2024-06-03 11:30:00.000000"},
      {"2024-06-03T10:00:00Z", zoned, "2024-06-03 10:00:00.000000"},
      {"2024-06-03T10:00:00+02:00:30.5", zoned, "2024-06-03 07:59:29.500000"},
      {"2024-01-01T00:30:00+01:00", zoned, "2023-12-31 23:30:00.000000"},
      {"2024-06-03T10:00:00z", zoned, nullptr},
      {"2024-06-03T10:00:00+01:0030", zoned, nullptr},
      {"2024-06-03T10:00:00+2400", zoned, nullptr},
      {"2024-06-03T10:00:00+02", zoned, nullptr},
      {"2024-06-03T10:00:00", zoned, nullptr},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      // Catching here turns an unexpected throw into one recorded failure, and the loop still runs
      // the remaining cases.
      try {
        EXPECT_EQ(pytext::db_datetime(pytext::strptime(c.text, c.format)), c.expected)
            << c.text << " / " << c.format;
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.text << " / " << c.format << " threw " << e.what();
      }
    } else {
      EXPECT_THROW(pytext::strptime(c.text, c.format), pytext::ValueError)
          << c.text << " / " << c.format;
    }
  }
}

// The messages must match exactly; the three cases cover a text that fits no pattern, leftover
// text after a match, and an impossible day of the month.
TEST(PytextStrptime, ExplainsFailuresAsTheLanguageDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"2021-13-01", "time data '2021-13-01' does not match format '%Y-%m-%d'"},
      {"2021-03-05T00:00", "unconverted data remains: T00:00"},
      {"2021-02-30", "day is out of range for month"},
  };
  for (const auto& [text, message] : cases) {
    try {
      pytext::strptime(text, "%Y-%m-%d");
      ADD_FAILURE() << text;
    } catch (const pytext::ValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // A second of 60 needs the timestamp format and produces its own message, so it is checked
  // outside the date-only loop.
  try {
    pytext::strptime("2024-06-03T10:00:60.0", "%Y-%m-%dT%H:%M:%S.%f");
    ADD_FAILURE();
  } catch (const pytext::ValueError& e) {
    EXPECT_STREQ(e.what(), "second must be in 0..59");
  }
}

TEST(PytextStrptime, RefusesFormatsItCannotRead) {
  // Each of these formats must throw ValueError even though "2024" alone would satisfy a plain %Y.
  const char* formats[] = {"%Y-%b", "%", "%Y %Y", "%Q"};
  for (const char* f : formats) {
    EXPECT_THROW(pytext::strptime("2024", f), pytext::ValueError) << f;
  }
}

// ------------------------------------------------------------------ date texts

TEST(PytextDates, WritesStrAndStoredForms) {
  struct Case {
    TimePoint t;
    const char* str;
    const char* db;
  };
  // str_datetime leaves out the fraction when it is zero, while db_datetime always writes six
  // digits. Year 5 is zero-padded to four digits, and an instant before 1970 writes normally.
  const Case cases[] = {
      {at(2024, 6, 3, 10), "2024-06-03 10:00:00", "2024-06-03 10:00:00.000000"},
      {at(2024, 6, 3, 10, 0, 0, 500000), "2024-06-03 10:00:00.500000",
       "2024-06-03 10:00:00.500000"},
      {at(2024, 6, 3, 23, 59, 59, 1), "2024-06-03 23:59:59.000001", "2024-06-03 23:59:59.000001"},
      {at(1969, 12, 31, 23, 59, 59, 999999), "1969-12-31 23:59:59.999999",
       "1969-12-31 23:59:59.999999"},
      {at(5, 1, 2), "0005-01-02 00:00:00", "0005-01-02 00:00:00.000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pytext::str_datetime(c.t), c.str);
    EXPECT_EQ(pytext::db_datetime(c.t), c.db);
    // Both written forms must read back to the same time point, so parse_db_datetime accepts text
    // with or without a fraction.
    EXPECT_EQ(pytext::parse_db_datetime(c.db), c.t) << c.db;
    EXPECT_EQ(pytext::parse_db_datetime(c.str), c.t) << c.str;
  }
}

TEST(PytextDates, ReadsStoredForms) {
  const std::pair<const char*, TimePoint> ok[] = {
      {"2024-06-03 10:00:00", at(2024, 6, 3, 10)},
      {"2024-06-03T10:00:00", at(2024, 6, 3, 10)},
      {"2024-06-03 10:00:00.5", at(2024, 6, 3, 10, 0, 0, 500000)},
      {"2024-06-03 10:00:00.000123", at(2024, 6, 3, 10, 0, 0, 123)},
      {"2024-06-03", at(2024, 6, 3)},
  };
  for (const auto& [text, t] : ok) EXPECT_EQ(pytext::parse_db_datetime(text), t) << text;
  // These rejects show the stored form must be zero-padded, include seconds, and have one to six
  // fraction digits. It also takes no zone suffix, no surrounding spaces, and only a space or T
  // between date and time.
  const char* bad[] = {"",
                       "2024-06-03 10:00",
                       "2024-6-3 10:00:00",
                       "2024-06-03 10:00:00.",
                       "2024-06-03 10:00:00.1234567",
                       "2024-06-03 10:00:00Z",
                       "2024-02-30 10:00:00",
                       "2024-06-03 24:00:00",
                       "2024-06-03 10:60:00",
                       "2024-06-03 10:00:60",
                       "2024-06-03x10:00:00",
                       "0000-01-01 00:00:00",
                       " 2024-06-03 10:00:00"};
  for (const char* text : bad) {
    EXPECT_THROW(pytext::parse_db_datetime(text), pytext::ValueError) << text;
  }
}

TEST(PytextDates, WritesRfc822InUtc) {
  EXPECT_EQ(pytext::rfc822(at(2024, 6, 3, 10)), "Mon, 03 Jun 2024 10:00:00 -0000");
  // The .999999 second is dropped rather than rounded, so 13:04:05 stays as it is, and the offset
  // is always written as -0000.
  EXPECT_EQ(pytext::rfc822(at(2024, 1, 5, 13, 4, 5, 999999)), "Fri, 05 Jan 2024 13:04:05 -0000");
  EXPECT_EQ(pytext::rfc822(at(2000, 2, 29, 23, 59, 59)), "Tue, 29 Feb 2000 23:59:59 -0000");
  // The weekday is also right for a date before 1970.
  EXPECT_EQ(pytext::rfc822(at(1969, 12, 31)), "Wed, 31 Dec 1969 00:00:00 -0000");
}

TEST(PytextDates, FormatsWithStrftimeDirectives) {
  // The 42 microseconds print as .000042 under %f, so the fraction is zero-padded to six digits.
  TimePoint t = at(2024, 1, 31, 23, 59, 59, 42);
  EXPECT_EQ(pytext::strftime(t, "%Y%m%dT%H%M%SZ"), "20240131T235959Z");
  EXPECT_EQ(pytext::strftime(t, "%Y-%m-%d %H:%M:%S.%f 100%%"), "2024-01-31 23:59:59.000042 100%");
  EXPECT_EQ(pytext::strftime(at(2024, 6, 3), "%d/%m"), "03/06");
  // Writing with %f and parsing the same format back must give the exact time point, microseconds
  // included.
  EXPECT_EQ(pytext::strptime(pytext::strftime(t, "%Y-%m-%dT%H:%M:%S.%f"), "%Y-%m-%dT%H:%M:%S.%f"),
            t);
  EXPECT_THROW(pytext::strftime(t, "%Q"), pytext::ValueError);
  // A trailing lone % is an error, whereas %% writes a single percent sign.
  EXPECT_THROW(pytext::strftime(t, "100%"), pytext::ValueError);
}

}  // namespace
