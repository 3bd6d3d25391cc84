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
inline constexpr const char* kSmtpMemoryLimit = "SMTP Memory Limit";
inline constexpr const char* kSmtpAuthFreeFailures = "SMTP Auth Free Failures";
inline constexpr const char* kSmtpAuthMaxDelay = "SMTP Auth Max Delay";
inline constexpr const char* kSmtpAuthFailuresPerConnection = "SMTP Auth Failures Per Connection";
inline constexpr const char* kShareSendLimit = "Share Send Limit";
// This machine's name among the nodes that share one database.
inline constexpr const char* kNodeName = "Node Name";
// This node's SMTP address and port (IPv4:port), over ServerIP and ServerPort of the database.
inline constexpr const char* kSmtpListen = "SMTP Listen";
// The senders' stop semaphores are this prefix and the campaign's store folder name.
inline constexpr const char* kSenderStopPrefix = "Sender Stop Prefix";
inline constexpr const char* kDefaultSenderStopPrefix = "/KM4_SMTPS_STOP_";
inline constexpr const char* kIoThreads = "IO Threads";
inline constexpr const char* kConverterProgram = "Converter Program";
inline constexpr const char* kPdfToolProgram = "PDF Tool Program";
inline constexpr const char* kPdfProgramTimeout = "PDF Program Timeout";
// One bound for all the program runs of one secure-PDF job (seconds).
inline constexpr const char* kPdfJobTimeout = "PDF Job Timeout";
// The sender program.
inline constexpr const char* kSmartHost = "Smart Host";
inline constexpr const char* kDelivery = "Delivery";
inline constexpr const char* kSmartHostUser = "Smart Host User";
inline constexpr const char* kSmartHostPassword = "Smart Host Password";
inline constexpr const char* kSmartHostTls = "Smart Host TLS";
inline constexpr const char* kSmartHostVerify = "Smart Host Verify";
inline constexpr const char* kSmartHostCaFile = "Smart Host CA File";
inline constexpr const char* kSmartHostPlainAuth = "Smart Host Plain Auth";
// The one DNS server the mx delivery asks (tests); unset: the system's resolver configuration.
inline constexpr const char* kDnsServer = "DNS Server";
inline constexpr const char* kSenderConnections = "Sender Connections";
inline constexpr const char* kSenderMaxAttempts = "Sender Max Attempts";
inline constexpr const char* kSenderRetrySeconds = "Sender Retry Seconds";
inline constexpr const char* kSenderMaxRetrySeconds = "Sender Max Retry Seconds";
inline constexpr const char* kSenderBatch = "Sender Batch";
inline constexpr const char* kSenderTimeout = "Sender Timeout";
inline constexpr const char* kSenderLeaseSeconds = "Sender Lease Seconds";
// Direct delivery to MX hosts (Delivery=mx).
inline constexpr const char* kMxPort = "MX Port";
inline constexpr const char* kMxConnectionsPerDestination = "MX Connections Per Destination";
inline constexpr const char* kMxMessagesPerConnection = "MX Messages Per Connection";
inline constexpr const char* kMxRatePerDestination = "MX Rate Per Destination";
inline constexpr const char* kMxBackoffSeconds = "MX Backoff Seconds";
inline constexpr const char* kMxTls = "MX TLS";
inline constexpr const char* kMxPolicyFile = "MX Policy File";
// DKIM signing by the sender: the key table (unset: nothing is signed), the domain whose key
// signs mail of a From domain with no key of its own, the headers signed and the
// canonicalisation.
inline constexpr const char* kDkimKeyTable = "DKIM Key Table";
inline constexpr const char* kDkimFallbackDomain = "DKIM Fallback Domain";
inline constexpr const char* kDkimSignedHeaders = "DKIM Signed Headers";
inline constexpr const char* kDkimCanonicalization = "DKIM Canonicalization";
// The operator's reply class table, read before the shipped one.
inline constexpr const char* kReplyClassFile = "Reply Class File";
inline constexpr const char* kMetricsAddress = "Metrics Address";
// How log lines give their time ("classic", the default, or "iso8601" with date and UTC
// offset), and whether each log also gets one JSON object per line for log shippers.
inline constexpr const char* kLogTimeFormat = "Log Time Format";
inline constexpr const char* kLogJson = "Log JSON";
// STARTTLS on the receiver.
inline constexpr const char* kTlsCertificateFile = "TLS Certificate File";
inline constexpr const char* kTlsKeyFile = "TLS Key File";
inline constexpr const char* kSmtpRequireTlsForAuth = "SMTP Require TLS For Auth";

}  // namespace settingname
