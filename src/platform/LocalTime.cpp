/*
 * Converts between time_t, broken-down local time and OLE dates. Conversions of system time go
 * through localtime_r and mktime. OLE dates are converted by day arithmetic on the civil calendar
 * alone, so they never depend on the zone. NowLocalPerSecond caches the conversion per thread and
 * refreshes only the milliseconds within one second.
 */
#include "platform/LocalTime.h"

#include <chrono>
#include <cmath>

namespace platform {

LocalTime ToLocalTime(std::time_t t, int milliseconds) {
    std::tm tm{};
    localtime_r(&t, &tm);
    LocalTime lt;
    lt.year = tm.tm_year + 1900;
    lt.month = tm.tm_mon + 1;
    lt.dayOfWeek = tm.tm_wday;
    lt.day = tm.tm_mday;
    lt.hour = tm.tm_hour;
    lt.minute = tm.tm_min;
    lt.second = tm.tm_sec;
    lt.milliseconds = milliseconds;
    return lt;
}

LocalTime NowLocal() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Milliseconds since the epoch are split into whole seconds and the remainder, e.g. 1500 ms
    // gives second 1 and 500 ms.
    return ToLocalTime(static_cast<std::time_t>(ms / 1000), static_cast<int>(ms % 1000));
}

LocalTime NowLocalPerSecond() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const auto second = static_cast<std::time_t>(ms / 1000);
    thread_local std::time_t t_second = -1;
    thread_local LocalTime t_local;
    // The cached fields serve every call in the same second; the starting value -1 never matches
    // the current second, so the first call of a thread converts.
    if (second != t_second) {
        t_local = ToLocalTime(second, 0);
        t_second = second;
    }
    LocalTime lt = t_local;
    lt.milliseconds = static_cast<int>(ms % 1000);
    return lt;
}

namespace {

// The broken-down time for mktime; whether daylight saving applies is left to the zone.
std::tm ToTm(const LocalTime& lt) {
    std::tm tm{};
    tm.tm_year = lt.year - 1900;
    tm.tm_mon = lt.month - 1;
    tm.tm_mday = lt.day;
    tm.tm_hour = lt.hour;
    tm.tm_min = lt.minute;
    tm.tm_sec = lt.second;
    // -1 leaves daylight saving to mktime and the zone rules.
    tm.tm_isdst = -1;
    return tm;
}

}  // namespace

std::time_t ToTimeT(const LocalTime& lt) {
    std::tm tm = ToTm(lt);
    return mktime(&tm);
}

long UtcOffsetMinutes(const LocalTime& lt) {
    std::tm tm = ToTm(lt);
    // mktime fills tm_gmtoff as it normalizes the fields; a result of -1 is treated as failure and
    // gives an offset of 0.
    if (mktime(&tm) == static_cast<std::time_t>(-1)) return 0;
    return tm.tm_gmtoff / 60;
}

long UtcOffsetMinutesAt(std::time_t t) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff / 60;
}

namespace {
// Days from 1970-01-01 to the civil date (proleptic Gregorian), without time zones.
long DaysFromCivil(int y, int m, int d) {
    // Years are counted from March, so the leap day falls last and January and February belong to
    // the previous year.
    y -= m <= 2;
    // Negative years round toward minus infinity when picking the 400-year era, each era being
    // 146097 days long.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}
void CivilFromDays(long z, int& y, int& m, int& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long yy = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}
constexpr long kOleEpochDays = -25569;  // 1899-12-30 relative to 1970-01-01
}  // namespace

// The date is a wall-clock value: it is converted field by field, never through UTC.
double ToOleDate(const LocalTime& lt) {
    long days = DaysFromCivil(lt.year, lt.month, lt.day) - kOleEpochDays;
    double frac =
        (lt.hour * 3600.0 + lt.minute * 60.0 + lt.second + lt.milliseconds / 1000.0) / 86400.0;
    return static_cast<double>(days) + frac;
}

LocalTime FromOleDate(double oleDate) {
    // Round to the millisecond so that values that went through the database come back whole.
    long long totalMs = std::llround(oleDate * 86400000.0);
    // Floor division keeps the time of day positive: -0.25 gives -21600000 ms, day -1 and 64800000
    // ms into it, that is 1899-12-29 18:00.
    long long dayPart = totalMs >= 0 ? totalMs / 86400000 : -((-totalMs + 86399999) / 86400000);
    long long msOfDay = totalMs - dayPart * 86400000;
    LocalTime lt;
    CivilFromDays(static_cast<long>(dayPart) + kOleEpochDays, lt.year, lt.month, lt.day);
    lt.hour = static_cast<int>(msOfDay / 3600000);
    lt.minute = static_cast<int>(msOfDay / 60000 % 60);
    lt.second = static_cast<int>(msOfDay / 1000 % 60);
    lt.milliseconds = static_cast<int>(msOfDay % 1000);
    long days = DaysFromCivil(lt.year, lt.month, lt.day);
    // Days since 1970 taken modulo 7 can be negative, and adding 11 before the second modulo fixes
    // that: day 0 gives 4 (Thursday) and day -1 gives 3 (Wednesday).
    lt.dayOfWeek = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    return lt;
}

double NowOleDate() { return ToOleDate(NowLocal()); }

}  // namespace platform
