#pragma once

// Every activity line begins with two numbers: where the line comes from and what it reports.
// Operators filter the log by them, so the values never change.
enum class LogSource : int {
    kService = 1,     // the service and its server: start, stop, listening, settings
    kConnection = 2,  // a connection as it is accepted
    kSession = 3,     // an SMTP session and the queueing of its mail
    kRuntime = 99,    // run-time and transport failures, the secure-PDF pipeline
};

enum class LogCode : int {
    kSecurePdf = 0,        // lines of the secure-PDF pipeline
    kInfo = 1,             // success or information
    kStopped = 2,          // the service stopped (and the summary written as it stops)
    kNoMemory = 2,         // a command that ran out of memory
    kStartUp = 3,          // start-up messages, successes included, and settings reloads
    kHeloFailed = 3,       // a refused HELO
    kEhloFailed = 4,       // a refused EHLO
    kAuthFailed = 5,       // a failed authentication exchange
    kMailRefused = 6,      // MAIL or PDATA refused, authentication included
    kExtensionFailed = 7,  // failures of the campaign extension commands
    kBusy = 9,             // a connection refused as busy
    kFailure = 19,         // queueing and transport failures
};
