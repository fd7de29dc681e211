// Dates and times as the dynamic language reads and writes them: strptime
// with the directives the engine uses, str() of a naive datetime, the stored
// form, RFC 822 and strftime. All times are UTC (or naive, as written).
// These belong to the pytext family and share its namespace and errors.
//
// Every function is pure and thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/pytext_types.hpp"

namespace qvn::platform::pytext {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// strptime(text, format) for the directives %Y %m %d %H %M %S %f %z %% and
// literal characters, with Python's rules: the whole text must match; %Y
// takes exactly four digits, other fields one or two (hours 0-23, minutes
// 0-59), %f one to six digits (right-padded); letters match either case
// ("T" also matches "t"); white space in the format matches one or more
// white-space characters. Throws ValueError when the text does not match,
// the date is not in the calendar, the second is 60 or 61, or the format
// holds another directive. %z ("+HH:MM", "+HHMM", optional seconds and
// fraction, or "Z") converts the result to UTC; without it the result is
// the naive time as written.
//
// Refused here although the language accepts them: every other directive
// (%b, %j, %p, %y...), and, for non-ASCII letters, the language's Unicode
// case folding (only ASCII letters match either case). A directive given
// twice is a ValueError here (the language fails with its pattern error).
TimePoint strptime(std::string_view text, std::string_view format);

// str() of a naive datetime: "YYYY-MM-DD HH:MM:SS" plus ".ffffff" only when
// the microseconds are not zero.
std::string str_datetime(TimePoint t);

// The stored form: "YYYY-MM-DD HH:MM:SS.ffffff" (always six digits).
std::string db_datetime(TimePoint t);
// Reads the stored form: "YYYY-MM-DD", optionally followed by " HH:MM:SS"
// or "THH:MM:SS" and ".f" (one to six digits). Throws ValueError otherwise,
// and for a date or time not on the clock or calendar.
TimePoint parse_db_datetime(std::string_view text);

// RFC 822 in UTC: "Mon, 03 Jun 2024 10:00:00 -0000".
std::string rfc822(TimePoint t);

// strftime-style formatting in UTC for %Y %m %d %H %M %S %f %% and
// literals (%Y unpadded below year 1000, as the C library writes it).
// Throws ValueError for any other directive.
std::string strftime(TimePoint t, std::string_view format);

}  // namespace qvn::platform::pytext
