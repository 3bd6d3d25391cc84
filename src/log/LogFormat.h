#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/LocalTime.h"

// How the daily logs write their lines: the time stamp in front of each line, and whether
// every log also gets a JSON-lines companion for log shippers. The text logs keep their
// layout either way, so that kova-admin, scripts and operators reading them are not broken
// by a shipper's wish; the companion ("<log file>.jsonl") holds one object per line.
struct LogFormat {
    enum class Time { Classic, Iso8601 };
    Time time = Time::Classic;
    bool json = false;

    // The values of the "Log Time Format" and "Log JSON" settings (absent: the defaults);
    // false with error set for a value that is neither.
    static bool Parse(const std::optional<std::string>& timeFormat,
                      const std::optional<std::string>& json, LogFormat& out, std::string& error);
};

namespace logformat {

// "15:43:07" (classic) or "2026-12-14T15:43:07.123+01:00" (ISO 8601, with milliseconds and
// the offset from UTC in minutes).
std::string TimeStamp(LogFormat::Time format, const platform::LocalTime& t, long utcOffsetMinutes);

// text as the contents of a JSON string: quote, backslash and every control character
// escaped, valid UTF-8 kept as it is and every byte that is not part of it written as the
// code point of the same number (so that any input gives valid JSON and loses nothing).
std::string JsonEscape(std::string_view text);

// One JSON object for a log line (without its line end): time, the log's name, source and
// code when the line starts with them, the message, and the session and message identifier
// when the line names them.
std::string JsonRecord(const std::string& isoTime, const char* logName, std::string_view line);

}  // namespace logformat
