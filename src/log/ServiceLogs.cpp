/*
 * Holds the two logs, which begin as writers aimed at "/nonexistent-folder" and are replaced in
 * Open by daily writers; SetFormat gives both one format under their own JSON names.
 */
#include "log/ServiceLogs.h"

namespace {
constexpr const char* kSoftware = "KOVA Zozadu SMTP Receiver";
constexpr const char* kVersion = "4.0";

// A writer whose file can never open: what it is given is dropped.
std::unique_ptr<CLogFile> ClosedLog() {
    return std::make_unique<CLogFile>("", "", "/nonexistent-folder", "");
}
}  // namespace

CServiceLogs::CServiceLogs() : m_activity(ClosedLog()), m_sysErr(ClosedLog()) {}

CServiceLogs::~CServiceLogs() = default;

void CServiceLogs::Open(const std::string& folder, platform::LocalClock clock) {
    // Replacing the pointers destroys the earlier writers, so references from Activity() or
    // SysErr() taken before Open no longer refer to a live writer.
    m_activity = std::make_unique<CLogFile>(kSoftware, kVersion, folder, "%04d%02d%02d.log", clock);
    m_sysErr = std::make_unique<CLogFile>(kSoftware, kVersion, folder, "SysErr_%04d%02d%02d.log",
                                          std::move(clock));
}

void CServiceLogs::SetFormat(const LogFormat& format) {
    m_activity->SetFormat(format, "activity");
    m_sysErr->SetFormat(format, "syserr");
}
