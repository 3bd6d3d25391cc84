#pragma once

// The names of the settings file (lines "Name=Value"), in one place for the service and
// the admin tool. The README's settings table describes each.
namespace settingname {

inline constexpr const char* kConnString = "Conn String";
inline constexpr const char* kProgramFolder = "Program Folder";
inline constexpr const char* kSenderProgram = "Sender Program";
inline constexpr const char* kSenderOption = "Sender Option";
inline constexpr const char* kCommandEvent = "Command Event";
inline constexpr const char* kSmtpIdleTimeout = "SMTP Idle Timeout";
inline constexpr const char* kDescriptorReserve = "SMTP Descriptor Reserve";
inline constexpr const char* kShareSendLimit = "Share Send Limit";
inline constexpr const char* kIoThreads = "IO Threads";
inline constexpr const char* kMetricsAddress = "Metrics Address";

}  // namespace settingname
