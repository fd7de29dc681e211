/*
 * Parses and prints timestamps as UTC TimePoints, in formats shaped after the language's datetime.
 * strptime compiles the format into items and matches them against the text, backtracking over the
 * lengths each directive may take. It then turns the recorded directive texts into Fields, which
 * compose range-checks and converts, subtracting any %z offset. parse_db_datetime reads the stored
 * form at fixed positions and also ends in compose. The printers split a TimePoint into a civil
 * date and time of day and zero-pad each field. Failures throw ValueError with messages in the
 * language's wording.
 */
#include "platform/datetime.hpp"

#include <date/date.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/pytext_chars.hpp"
#include "platform/pytext_forms.hpp"
#include "platform/text.hpp"

namespace qvn::platform::pytext {
namespace {

using text::next_code_point;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The defaults stand in for any directive the format leaves out, so strptime of "12" with "%H"
// gives 1900-01-01 12:00 UTC. offset stays empty unless %z matched; when it is set, the fields are
// read as local time at that offset.
struct Fields {
  int year = 1900;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int micro = 0;
  std::optional<microseconds> offset;
};

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Assumes every character is an ASCII digit. Callers pass only text that the candidate lengths or
// digits_at have already checked, and never more than six digits.
int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// ok() rejects month 0 or 13 and days past the end of the month, leap years included: 2023-02-29
// fails while 2024-02-29 passes.
bool valid_date(int year, int month, int day) {
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  return ymd.ok();
}

TimePoint compose(const Fields& f) {
  // Year 0 and below are refused before the date check. The candidates let %S reach 60 or 61, and
  // those are refused below. Hour and minute candidates already stay within 23 and 59.
  if (f.year < 1) throw ValueError("year " + std::to_string(f.year) + " is out of range");
  if (!valid_date(f.year, f.month, f.day)) throw ValueError("day is out of range for month");
  if (f.second > 59) throw ValueError("second must be in 0..59");
  date::year_month_day ymd{date::year{f.year}, date::month{static_cast<unsigned>(f.month)},
                           date::day{static_cast<unsigned>(f.day)}};
  TimePoint t = date::sys_days{ymd} + hours{f.hour} + minutes{f.minute} + seconds{f.second} +
                microseconds{f.micro};
  // Subtracting the offset yields UTC: 12:00 with +02:00 becomes 10:00.
  if (f.offset) t -= *f.offset;
  return t;
}

// One element of a strptime format.
struct FormatItem {
  enum Kind { kLiteral, kSpace, kDirective } kind;
  char32_t ch;  // the literal character or the directive letter
};

// Only the directives Y m d H M S f z are accepted; %% becomes a literal '%'. A trailing '%' or a
// repeated directive throws. Other characters are read one code point at a time, so a multi-byte
// literal is a single item.
std::vector<FormatItem> compile_format(std::string_view format) {
  std::vector<FormatItem> items;
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] == '%') {
      if (i + 1 >= format.size()) {
        throw ValueError("stray % in format '" + std::string(format) + "'");
      }
      // d is one byte, so a '%' followed by a multi-byte character is refused as a bad directive.
      char d = format[i + 1];
      i += 2;
      if (d == '%') {
        items.push_back({FormatItem::kLiteral, U'%'});
        continue;
      }
      if (std::string_view("YmdHMSfz").find(d) == std::string_view::npos) {
        throw ValueError("'" + std::string(1, d) +
                         "' is a bad or unsupported directive in format '" + std::string(format) +
                         "'");
      }
      for (const FormatItem& p : items) {
        if (p.kind == FormatItem::kDirective && p.ch == static_cast<char32_t>(d)) {
          throw ValueError("directive %" + std::string(1, d) + " repeated in format '" +
                           std::string(format) + "'");
        }
      }
      items.push_back({FormatItem::kDirective, static_cast<char32_t>(d)});
      continue;
    }
    char32_t c = next_code_point(format, i);
    if (is_space(c)) {
      // A run of white space in the format matches one or more in the text.
      if (items.empty() || items.back().kind != FormatItem::kSpace)
        items.push_back({FormatItem::kSpace, c});
      continue;
    }
    items.push_back({FormatItem::kLiteral, c});
  }
  return items;
}

// Lengths the directive may take at `pos`, in the order the language's
// pattern tries them.
std::vector<std::size_t> candidates(char d, std::string_view s, std::size_t pos) {
  // Past the end of the text, at returns '\0'. Lookahead therefore never reads out of range and
  // never sees a digit there.
  auto at = [&](std::size_t k) { return pos + k < s.size() ? s[pos + k] : '\0'; };
  auto digit = [&](std::size_t k) { return ascii_digit(at(k)); };
  auto in = [&](std::size_t k, char lo, char hi) { return at(k) >= lo && at(k) <= hi; };
  std::vector<std::size_t> out;
  // Longer alternatives are pushed first, in the pattern's alternation order, so "12" under %m
  // yields lengths 2 then 1.
  switch (d) {
    case 'Y':
      if (digit(0) && digit(1) && digit(2) && digit(3)) out.push_back(4);
      break;
    case 'm':  // 1[0-2] | 0[1-9] | [1-9]
      if (at(0) == '1' && in(1, '0', '2')) out.push_back(2);
      if (at(0) == '0' && in(1, '1', '9')) out.push_back(2);
      if (in(0, '1', '9')) out.push_back(1);
      break;
    case 'd':  // 3[01] | [12]\d | 0[1-9] | [1-9] | " "[1-9]
      if (at(0) == '3' && in(1, '0', '1')) out.push_back(2);
      if (in(0, '1', '2') && digit(1)) out.push_back(2);
      if (at(0) == '0' && in(1, '1', '9')) out.push_back(2);
      if (in(0, '1', '9')) out.push_back(1);
      // A space followed by a digit is also a day, as in " 5"; strptime drops the space before
      // reading the value.
      if (at(0) == ' ' && in(1, '1', '9')) out.push_back(2);
      break;
    case 'H':  // 2[0-3] | [0-1]\d | \d
      if (at(0) == '2' && in(1, '0', '3')) out.push_back(2);
      if (in(0, '0', '1') && digit(1)) out.push_back(2);
      if (digit(0)) out.push_back(1);
      break;
    case 'M':  // [0-5]\d | \d
      if (in(0, '0', '5') && digit(1)) out.push_back(2);
      if (digit(0)) out.push_back(1);
      break;
    case 'S':  // 6[0-1] | [0-5]\d | \d
      if (at(0) == '6' && in(1, '0', '1')) out.push_back(2);
      if (in(0, '0', '5') && digit(1)) out.push_back(2);
      if (digit(0)) out.push_back(1);
      break;
    // With n digits available, the lengths offered are n down to 1. For "1234567" that is 6 down
    // to 1, leaving the seventh digit for the next item or for the unconverted-data error.
    case 'f': {  // [0-9]{1,6}
      std::size_t n = 0;
      while (n < 6 && digit(n)) ++n;
      for (; n > 0; --n) out.push_back(n);
      break;
    }
    case 'z': {  // [+-]\d\d:?[0-5]\d(:?[0-5]\d(\.\d{1,6})?)? | Z
      if (at(0) == 'Z') {
        out.push_back(1);
        break;
      }
      if (!((at(0) == '+' || at(0) == '-') && digit(1) && digit(2))) break;
      // Tries the colon form first, then the compact form. Within each, it tries seconds with a
      // colon, then without, each with its fraction longest first, then no seconds at all.
      // "+05:30" yields only length 6, and "+0530" only 5.
      for (std::size_t colon1 : {std::size_t{1}, std::size_t{0}}) {
        if (colon1 && at(3) != ':') continue;
        std::size_t q = 3 + colon1;
        if (!(in(q, '0', '5') && digit(q + 1))) continue;
        std::size_t r = q + 2;
        for (std::size_t colon2 : {std::size_t{1}, std::size_t{0}}) {
          if (colon2 && at(r) != ':') continue;
          std::size_t t = r + colon2;
          if (!(in(t, '0', '5') && digit(t + 1))) continue;
          std::size_t u = t + 2;
          if (at(u) == '.') {
            std::size_t n = 0;
            while (n < 6 && digit(u + 1 + n)) ++n;
            for (; n > 0; --n) out.push_back(u + 1 + n);
          }
          out.push_back(u);
        }
        out.push_back(r);
      }
      break;
    }
    default:
      break;
  }
  return out;
}

char ascii_lower(char32_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// The first match of the items from `k` on, as the language's pattern
// finds it (backtracking, not anchored at the end). Records each
// directive's text.
bool match_from(const std::vector<FormatItem>& items, std::size_t k, std::string_view s,
                std::size_t pos, std::vector<std::pair<char, std::string_view>>& found,
                std::size_t& end) {
  // Success at the last item does not need the text to be used up. strptime checks the end
  // afterwards, so "%H" on "123" matches "12" and then fails with "unconverted data remains: 3".
  if (k == items.size()) {
    end = pos;
    return true;
  }
  const FormatItem& p = items[k];
  switch (p.kind) {
    case FormatItem::kLiteral: {
      if (pos >= s.size()) return false;
      std::size_t i = pos;
      char32_t c = next_code_point(s, i);
      // Only ASCII letters are folded, so 'T' matches 't', while any other code point must be
      // equal.
      bool same = c == p.ch || (c < 0x80 && p.ch < 0x80 && ascii_lower(c) == ascii_lower(p.ch));
      return same && match_from(items, k + 1, s, i, found, end);
    }
    case FormatItem::kSpace: {
      // Records where each prefix of the white-space run ends and tries the longest first. With no
      // white space at pos, stops is empty and the item fails, so a space in the format needs at
      // least one in the text.
      std::vector<std::size_t> stops;
      for (std::size_t i = pos; i < s.size();) {
        char32_t c = next_code_point(s, i);
        if (!is_space(c)) break;
        stops.push_back(i);
      }
      for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
        if (match_from(items, k + 1, s, *it, found, end)) return true;
      }
      return false;
    }
    case FormatItem::kDirective: {
      char d = static_cast<char>(p.ch);
      for (std::size_t len : candidates(d, s, pos)) {
        // found grows with each tried length and shrinks again on failure. On success it holds
        // exactly one entry per directive, in format order.
        found.emplace_back(d, s.substr(pos, len));
        if (match_from(items, k + 1, s, pos + len, found, end)) return true;
        found.pop_back();
      }
      return false;
    }
  }
  return false;
}

// Gets only texts that the %z candidates accepted, so positions 1 to 4 hold the hour and minute
// digits. A colon after the hours requires one after the minutes when seconds follow; no colon
// after the hours forbids one later. For example, "+05:3000" throws.
microseconds parse_offset(std::string_view z) {
  if (z == "Z") return microseconds{0};
  std::string compact(z);
  if (compact[3] == ':') {
    compact.erase(3, 1);
    if (compact.size() > 5) {
      if (compact[5] != ':') throw ValueError("Inconsistent use of : in " + std::string(z));
      compact.erase(5, 1);
    }
  } else if (compact.size() > 5 && !ascii_digit(compact[5])) {
    throw ValueError("Inconsistent use of : in " + std::string(z));
  }
  int h = digits_value(std::string_view(compact).substr(1, 2));
  int m = digits_value(std::string_view(compact).substr(3, 2));
  // After the colons are removed the layout is sign, HH, MM, then an optional SS, '.' at index 7
  // and fraction digits. The fraction is padded to six like %f.
  int sec = compact.size() >= 7 ? digits_value(std::string_view(compact).substr(5, 2)) : 0;
  int frac = 0;
  if (compact.size() > 8) {
    std::string f = compact.substr(8);
    f.resize(6, '0');
    frac = digits_value(f);
  }
  microseconds off = hours{h} + minutes{m} + seconds{sec} + microseconds{frac};
  // Two hour digits can reach 99, but 24 hours or more is refused, so "+24:00" fails while
  // "+23:59" passes.
  if (off >= hours{24}) {
    throw ValueError(
        "offset must be a timedelta strictly between -timedelta(hours=24) and "
        "timedelta(hours=24), not " +
        std::string(z));
  }
  // For "-05:30" the offset is -5h30m. compose subtracts it, so 12:00-05:30 becomes 17:30 UTC.
  return compact[0] == '-' ? -off : off;
}

std::string two(unsigned v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

struct Civil {
  date::year_month_day ymd;
  date::hh_mm_ss<microseconds> time;
};

// Flooring to days keeps times before 1970 on the right day, with a non-negative time of day.
Civil civil(TimePoint t) {
  auto day = date::floor<date::days>(t);
  return {date::year_month_day{day}, date::hh_mm_ss<microseconds>{t - day}};
}

// Pads to at least four digits, so year 999 prints as "0999". A negative year keeps its sign
// before the padding.
std::string four_digit_year(const date::year_month_day& ymd) {
  int y = static_cast<int>(ymd.year());
  std::string s = std::to_string(y < 0 ? -y : y);
  if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
  return y < 0 ? "-" + s : s;
}

// Left-pads to six digits. The subsecond count stays below one million, so it never takes more
// than six.
std::string six(long long micro) {
  std::string s = std::to_string(micro);
  return std::string(6 - std::min<std::size_t>(6, s.size()), '0') + s;
}

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

TimePoint strptime(std::string_view text, std::string_view format) {
  std::vector<FormatItem> items = compile_format(format);
  std::vector<std::pair<char, std::string_view>> found;
  std::size_t end = 0;
  if (!match_from(items, 0, text, 0, found, end)) {
    std::string message = "time data ";
    message += text_repr(text);
    message += " does not match format ";
    message += text_repr(format);
    throw ValueError(message);
  }
  if (end != text.size()) {
    throw ValueError("unconverted data remains: " + std::string(text.substr(end)));
  }
  Fields f;
  for (const auto& [d, v] : found) {
    switch (d) {
      case 'Y':
        f.year = digits_value(v);
        break;
      case 'm':
        f.month = digits_value(v);
        break;
      case 'd':
        f.day = digits_value(v.front() == ' ' ? v.substr(1) : v);
        break;
      case 'H':
        f.hour = digits_value(v);
        break;
      case 'M':
        f.minute = digits_value(v);
        break;
      case 'S':
        f.second = digits_value(v);
        break;
      case 'f': {
        std::string padded(v);
        // The digits are a decimal fraction: "5" means 500000 microseconds, not 5.
        padded.resize(6, '0');
        f.micro = digits_value(padded);
        break;
      }
      case 'z':
        f.offset = parse_offset(v);
        break;
      default:
        break;
    }
  }
  return compose(f);
}

// Drops the fraction only when it is all zeros: "2024-01-02 03:04:05.000000" prints as "2024-01-02
// 03:04:05", while ".500000" stays.
std::string str_datetime(TimePoint t) {
  std::string out = db_datetime(t);
  if (out.size() > 7 && out.compare(out.size() - 7, 7, ".000000") == 0) out.resize(out.size() - 7);
  return out;
}

// Always writes all six fraction digits, so the stored text has one fixed width for years of four
// digits.
std::string db_datetime(TimePoint t) {
  Civil c = civil(t);
  return four_digit_year(c.ymd) + "-" + two(static_cast<unsigned>(c.ymd.month())) + "-" +
         two(static_cast<unsigned>(c.ymd.day())) + " " +
         two(static_cast<unsigned>(c.time.hours().count())) + ":" +
         two(static_cast<unsigned>(c.time.minutes().count())) + ":" +
         two(static_cast<unsigned>(c.time.seconds().count())) + "." +
         six(c.time.subseconds().count());
}

// Accepts a date alone, or a date followed by a space or 'T' and a time with an optional 1 to 6
// fraction digits. Every failure, including compose's range errors, becomes the same "invalid
// stored date-time" message quoting the text.
TimePoint parse_db_datetime(std::string_view text) {
  auto bad = [&]() -> ValueError {
    std::string message = "invalid stored date-time: ";
    message += text_repr(text);
    return ValueError(message);
  };
  auto digits_at = [&](std::size_t at, std::size_t n) {
    if (at + n > text.size()) return false;
    for (std::size_t k = 0; k < n; ++k) {
      if (!ascii_digit(text[at + k])) return false;
    }
    return true;
  };
  // YYYY-MM-DD[( |T)HH:MM:SS[.f{1,6}]]
  if (!(digits_at(0, 4) && text.size() >= 10 && text[4] == '-' && digits_at(5, 2) &&
        text[7] == '-' && digits_at(8, 2))) {
    throw bad();
  }
  Fields f;
  f.year = digits_value(text.substr(0, 4));
  f.month = digits_value(text.substr(5, 2));
  f.day = digits_value(text.substr(8, 2));
  if (text.size() > 10) {
    if (!((text[10] == ' ' || text[10] == 'T') && text.size() >= 19 && digits_at(11, 2) &&
          text[13] == ':' && digits_at(14, 2) && text[16] == ':' && digits_at(17, 2))) {
      throw bad();
    }
    f.hour = digits_value(text.substr(11, 2));
    f.minute = digits_value(text.substr(14, 2));
    f.second = digits_value(text.substr(17, 2));
    if (text.size() > 19) {
      std::string_view frac = text.substr(20);
      if (text[19] != '.' || frac.empty() || frac.size() > 6 || !digits_at(20, frac.size())) {
        throw bad();
      }
      std::string padded(frac);
      padded.resize(6, '0');
      f.micro = digits_value(padded);
    }
  }
  // Needed because fixed positions, unlike the strptime candidates, let any two digits through.
  // Without this check an hour of 24 would pass compose and roll into the next day.
  if (f.month < 1 || f.month > 12 || f.hour > 23 || f.minute > 59 || f.second > 59) throw bad();
  try {
    return compose(f);
  } catch (const ValueError&) {
    throw bad();
  }
}

std::string rfc822(TimePoint t) {
  Civil c = civil(t);
  date::weekday wd{date::sys_days{c.ymd}};
  // c_encoding numbers Sunday 0, which matches kDayNames. The zone is always written as -0000
  // because the time is already UTC.
  return std::string(kDayNames[wd.c_encoding()]) + ", " + two(static_cast<unsigned>(c.ymd.day())) +
         " " + kMonthNames[static_cast<unsigned>(c.ymd.month()) - 1] + " " +
         four_digit_year(c.ymd) + " " + two(static_cast<unsigned>(c.time.hours().count())) + ":" +
         two(static_cast<unsigned>(c.time.minutes().count())) + ":" +
         two(static_cast<unsigned>(c.time.seconds().count())) + " -0000";
}

std::string strftime(TimePoint t, std::string_view format) {
  Civil c = civil(t);
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 >= format.size()) {
      throw ValueError("stray % in format '" + std::string(format) + "'");
    }
    char d = format[++i];
    switch (d) {
      // The C library behind the language's strftime does not pad %Y.
      case 'Y':
        out += std::to_string(static_cast<int>(c.ymd.year()));
        break;
      case 'm':
        out += two(static_cast<unsigned>(c.ymd.month()));
        break;
      case 'd':
        out += two(static_cast<unsigned>(c.ymd.day()));
        break;
      case 'H':
        out += two(static_cast<unsigned>(c.time.hours().count()));
        break;
      case 'M':
        out += two(static_cast<unsigned>(c.time.minutes().count()));
        break;
      case 'S':
        out += two(static_cast<unsigned>(c.time.seconds().count()));
        break;
      case 'f':
        // Prints all six digits, even when they are zeros.
        out += six(c.time.subseconds().count());
        break;
      case '%':
        out += '%';
        break;
      default:
        // Any other directive throws, %z among them, although strptime accepts %z.
        throw ValueError("'" + std::string(1, d) + "' is an unsupported directive in format '" +
                         std::string(format) + "'");
    }
  }
  return out;
}

}  // namespace qvn::platform::pytext
