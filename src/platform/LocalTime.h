#pragma once
#include <ctime>
#include <functional>

namespace platform {

// Broken-down local time, as the log files and the database exchange it.
struct LocalTime {
    int year = 0;
    int month = 0;      // 1..12
    int dayOfWeek = 0;  // 0 = Sunday
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int milliseconds = 0;
};

LocalTime NowLocal();
// The same, converted once per second and thread: the C library converts under one
// process-wide lock, and the logs ask for the time on every line. Zone changes fall on whole
// seconds; a zone set with tzset() is seen from the thread's next second on.
LocalTime NowLocalPerSecond();
LocalTime ToLocalTime(std::time_t t, int milliseconds = 0);
std::time_t ToTimeT(const LocalTime& lt);
// The offset from UTC (local time - UTC) the local zone has at that local time, daylight
// saving included; 0 when the time cannot be converted.
long UtcOffsetMinutes(const LocalTime& lt);
// The offset from UTC the local zone has at that instant, daylight saving included.
long UtcOffsetMinutesAt(std::time_t t);

// OLE automation dates: days since 1899-12-30 00:00, local time, as a double.
double ToOleDate(const LocalTime& lt);
LocalTime FromOleDate(double oleDate);
double NowOleDate();

// A clock that tests can replace.
using LocalClock = std::function<LocalTime()>;

}  // namespace platform
