#pragma once
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "log/LogCodes.h"
#include "log/LogFormat.h"
#include "platform/AppendFile.h"
#include "platform/LocalTime.h"

class CDbError;

// A daily text log: "<folder>/<format with year, month, day>", appended to, with a
// three-line header each time it is opened and a time stamp before every record.
class CLogFile {
public:
    static constexpr size_t kLineBuffer = 1024;     // activity lines, text and database entries
    static constexpr size_t kSysErrorBuffer = 512;  // system error entries

    CLogFile(std::string softwareName, std::string version, std::string folder,
             std::string fileNameFormat, platform::LocalClock clock = platform::NowLocalPerSecond);
    ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // An activity line: "<source>,<code>," and then the printf-style text.
    void Write(LogSource source, LogCode code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // A line in a numbering of the caller's own (the sender program's log): the format
    // carries its numbers.
    void WriteLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // "<context>: <system text>\r\n\r\n" for an errno value.
    void WriteSysError(const char* context, int errorCode);
    // "<context>: <text>\r\n"
    void WriteText(const char* context, const char* text);
    // The database error report.
    void LogComError(const char* context, const CDbError& error);

    // How the lines from now on give their time, and whether they also go, one JSON object
    // each, to "<log file>.jsonl"; logName is the "log" member of those objects.
    void SetFormat(const LogFormat& format, std::string logName);

    bool IsOpen() const;
    std::string CurrentPath() const;

    // Formats the database error report exactly as LogComError writes it (bounded).
    static std::string FormatComError(const char* context, const CDbError& error);

private:
    void OpenFile();  // with the lock held
    void OpenJson();  // with the lock held
    long UtcOffsetOf(const platform::LocalTime& now);  // with the lock held
    void WriteRecord(const char* text, size_t length, bool overflowed);
    std::string PathFor(const platform::LocalTime& date) const;

    mutable std::mutex m_lock;
    platform::LocalTime m_fileDate;
    platform::CAppendFile m_file;
    platform::CAppendFile m_json;
    LogFormat m_format;
    std::string m_logName;
    // The zone's offset is looked up once per minute: the lookup converts under the C
    // library's process-wide lock, and a zone changes its offset on whole minutes.
    long m_utcOffset = 0;
    int m_offsetMinuteKey = -1;
    std::string m_softwareName;
    std::string m_version;
    std::string m_folder;
    std::string m_fileNameFormat;
    platform::LocalClock m_clock;
};
