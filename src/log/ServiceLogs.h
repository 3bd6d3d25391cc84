#pragma once
#include <memory>
#include <string>

#include "log/LogFile.h"

// The service's two daily logs: the activity log and the system error log. Components get
// this object from whoever builds them; before Open both writers are closed and drop what
// they are given, so a component may log before the folders exist.
class CServiceLogs {
public:
    CServiceLogs();
    ~CServiceLogs();
    CServiceLogs(const CServiceLogs&) = delete;
    CServiceLogs& operator=(const CServiceLogs&) = delete;

    // Opens both logs in folder; called once at start, before any other thread runs.
    void Open(const std::string& folder, platform::LocalClock clock = platform::NowLocalPerSecond);

    // The line format of both logs (their JSON companions name them "activity" and "syserr").
    void SetFormat(const LogFormat& format);

    CLogFile& Activity() { return *m_activity; }
    CLogFile& SysErr() { return *m_sysErr; }

private:
    std::unique_ptr<CLogFile> m_activity;
    std::unique_ptr<CLogFile> m_sysErr;
};
