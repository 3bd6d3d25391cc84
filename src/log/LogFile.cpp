/*
 * Writes timestamped text records to one log file per local day, with an optional JSON-lines twin
 * beside it. Each public writer formats into a fixed buffer through FormatBounded and hands the
 * bytes to WriteRecord. WriteRecord, under m_lock, moves to a new file when the clock's date
 * differs from m_fileDate, prefixes the time stamp and makes one write to each open file. m_lock
 * guards the files, the date, the format and the offset cache, and OpenFile and OpenJson expect it
 * held. A record cut to fit is reported through ReportInvalidParameter after the lock is released.
 */
#include "log/LogFile.h"

#include <cstring>

#include "db/DbError.h"
#include "metrics/ServiceMetrics.h"
#include "platform/InvalidParameter.h"
#include "platform/Paths.h"

namespace {

// Formats into a fixed buffer; a record that does not fit is cut and still ends with CR LF.
size_t FormatBounded(char* buffer, size_t capacity, bool& overflowed, const char* format,
                     va_list args) {
    // Example of the cut case: with capacity 10, vsnprintf keeps 9 characters. Positions 7 and 8
    // become CR LF, and 9 is returned. The capacity must be at least 3.
    int n = vsnprintf(buffer, capacity, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        overflowed = true;
        return 0;
    }
    if (static_cast<size_t>(n) < capacity) {
        overflowed = false;
        return static_cast<size_t>(n);
    }
    overflowed = true;
    size_t length = capacity - 1;
    buffer[length - 2] = '\r';
    buffer[length - 1] = '\n';
    buffer[length] = '\0';
    return length;
}

// The format attribute has each call's arguments checked against its printf format.
size_t FormatBounded(char* buffer, size_t capacity, bool& overflowed, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
size_t FormatBounded(char* buffer, size_t capacity, bool& overflowed, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t n = FormatBounded(buffer, capacity, overflowed, format, args);
    va_end(args);
    return n;
}

}  // namespace

// The names are cut to fixed lengths (127, 31, 260 and 63 characters). The lock is taken because
// OpenFile expects it held.
CLogFile::CLogFile(std::string softwareName, std::string version, std::string folder,
                   std::string fileNameFormat, platform::LocalClock clock)
    : m_softwareName(softwareName.substr(0, 127)),
      m_version(version.substr(0, 31)),
      m_folder(folder.substr(0, 260)),
      m_fileNameFormat(fileNameFormat.substr(0, 63)),
      m_clock(std::move(clock)) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fileDate = m_clock();
    OpenFile();
}

CLogFile::~CLogFile() = default;

std::string CLogFile::PathFor(const platform::LocalTime& date) const {
    char name[261];
    // The file-name format receives year, month and day as int arguments, and the name is cut at
    // 260 characters by the buffer.
    snprintf(name, sizeof(name), m_fileNameFormat.c_str(), date.year, date.month, date.day);
    return m_folder + "/" + name;
}

void CLogFile::OpenFile() {
    // A nonzero result from Open means failure; the file then stays closed, no header is written,
    // and WriteRecord drops records.
    if (m_file.Open(PathFor(m_fileDate)) != 0) return;
    char header[512];
    bool overflowed = false;
    size_t n =
        FormatBounded(header, sizeof(header), overflowed,
                      "#Software: %s\r\n#Version: %s\r\n#Date: %04d-%02d-%02d %02d:%02d:%02d\r\n",
                      m_softwareName.c_str(), m_version.c_str(), m_fileDate.year, m_fileDate.month,
                      m_fileDate.day, m_fileDate.hour, m_fileDate.minute, m_fileDate.second);
    // Write results are not examined: a full disk drops the rest.
    m_file.Write(header, n);
}

void CLogFile::OpenJson() {
    // The JSON twin is opened only with JSON enabled and the main file open, at the main path plus
    // ".jsonl".
    if (m_format.json && m_file.IsOpen()) m_json.Open(PathFor(m_fileDate) + ".jsonl");
}

void CLogFile::SetFormat(const LogFormat& format, std::string logName) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_format = format;
    m_logName = std::move(logName);
    // Closing first lets a format without JSON drop the twin and a changed format reopen it.
    m_json.Close();
    OpenJson();
}

long CLogFile::UtcOffsetOf(const platform::LocalTime& now) {
    // The offset is cached per wall-clock minute: it is recomputed whenever day, hour or minute
    // differ from the last call, so an offset change is seen within a minute.
    const int key = ((now.day * 24 + now.hour) * 60) + now.minute;
    if (key != m_offsetMinuteKey) {
        m_utcOffset = platform::UtcOffsetMinutes(now);
        m_offsetMinuteKey = key;
    }
    return m_utcOffset;
}

bool CLogFile::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_file.IsOpen();
}

std::string CLogFile::CurrentPath() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return PathFor(m_fileDate);
}

void CLogFile::WriteRecord(const char* text, size_t length, bool overflowed) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_file.IsOpen()) return;
        platform::LocalTime now = m_clock();
        // The first record of a new local day closes both files and reopens them under the new
        // date; if that open fails, the record is dropped.
        if (now.year != m_fileDate.year || now.month != m_fileDate.month ||
            now.day != m_fileDate.day) {
            m_file.Close();
            m_json.Close();
            m_fileDate = now;
            OpenFile();
            OpenJson();
            if (!m_file.IsOpen()) return;
        }
        const bool iso = m_format.time == LogFormat::Time::Iso8601;
        // The offset is looked up only when an ISO stamp or a JSON line needs it.
        const long offset = iso || m_format.json ? UtcOffsetOf(now) : 0;
        // One write per record: readers that tail the file never see a record in pieces.
        const std::string stamp = logformat::TimeStamp(m_format.time, now, offset) + " ";
        char record[kLineBuffer + 48];
        // The record buffer is 48 bytes longer than a line buffer to leave room for the stamp.
        // Text that still does not fit is cut without a line end.
        const size_t copy = std::min(length, sizeof(record) - stamp.size());
        memcpy(record, stamp.data(), stamp.size());
        memcpy(record + stamp.size(), text, copy);
        m_file.Write(record, stamp.size() + copy);
        if (m_json.IsOpen()) {
            const std::string iso8601 =
                iso ? stamp.substr(0, stamp.size() - 1)
                    : logformat::TimeStamp(LogFormat::Time::Iso8601, now, offset);
            std::string line =
                logformat::JsonRecord(iso8601, m_logName.c_str(), std::string_view(text, length));
            line += '\n';
            m_json.Write(line.data(), line.size());
        }
    }
    // Reported after the lock is released: the handler writes to this log itself.
    if (overflowed) platform::ReportInvalidParameter();
}

void CLogFile::Write(LogSource source, LogCode code, const char* format, ...) {
    char buffer[kLineBuffer];
    // Example: LogSource::kSession with LogCode::kMailRefused gives the prefix "3,6,", and the
    // formatted text follows it in the same buffer.
    const int prefix = snprintf(buffer, sizeof(buffer), "%d,%d,", static_cast<int>(source),
                                static_cast<int>(code));
    va_list args;
    va_start(args, format);
    bool overflowed = false;
    const size_t n = FormatBounded(buffer + prefix, sizeof(buffer) - static_cast<size_t>(prefix),
                                   overflowed, format, args);
    va_end(args);
    WriteRecord(buffer, static_cast<size_t>(prefix) + n, overflowed);
}

void CLogFile::WriteLine(const char* format, ...) {
    char buffer[kLineBuffer];
    va_list args;
    va_start(args, format);
    bool overflowed = false;
    const size_t n = FormatBounded(buffer, sizeof(buffer), overflowed, format, args);
    va_end(args);
    WriteRecord(buffer, n, overflowed);
}

void CLogFile::WriteSysError(const char* context, int errorCode) {
    // The system text carries its own line end, so the entry ends with an empty line.
    std::string text = platform::SystemErrorText(errorCode) + "\r\n";
    char buffer[kSysErrorBuffer];
    bool overflowed = false;
    size_t n =
        FormatBounded(buffer, sizeof(buffer), overflowed, "%s: %s\r\n", context, text.c_str());
    WriteRecord(buffer, n, overflowed);
}

void CLogFile::WriteText(const char* context, const char* text) {
    char buffer[kLineBuffer];
    bool overflowed = false;
    size_t n = FormatBounded(buffer, sizeof(buffer), overflowed, "%s: %s\r\n", context, text);
    WriteRecord(buffer, n, overflowed);
}

std::string CLogFile::FormatComError(const char* context, const CDbError& error) {
    char buffer[kLineBuffer];
    bool overflowed = false;
    // The code is printed as eight hex digits, so a code of 255 shows as "000000ff"; a text cut to
    // fit keeps its final CRLF.
    size_t n = FormatBounded(buffer, sizeof(buffer), overflowed,
                             "Database Error: %s\r\n\tCode = %08lx\r\n\tCode meaning = "
                             "%s\r\n\tSource = %s\r\n\tDescription = %s\r\n",
                             context, static_cast<unsigned long>(error.Code()),
                             error.ErrorMessage().c_str(), error.Source().c_str(),
                             error.Description().c_str());
    return std::string(buffer, n);
}

void CLogFile::LogComError(const char* context, const CDbError& error) {
    // Every database failure of the service is reported here, so it is counted here.
    CServiceMetrics::Instance().databaseErrors.Add();
    std::string text = FormatComError(context, error);
    // The overflow flag of FormatComError is not kept, so a cut database message is not reported
    // through ReportInvalidParameter.
    WriteRecord(text.data(), text.size(), false);
}
