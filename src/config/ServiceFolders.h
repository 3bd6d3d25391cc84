#pragma once
#include <string>

// An accepted XDATA upload in the temporary folder: "{GUID}.xdat" holds the batch, and
// "{GUID}.xkey" beside it its transfer key, whether it is released and when it came.
inline constexpr const char* kXdataFileSuffix = ".xdat";
inline constexpr const char* kXdataSideFileSuffix = ".xkey";

// The file in the program folder that the running service holds locked, with its pid and
// where it listens; the admin tool's status reads it.
inline constexpr const char* kPidFileName = "kovaziruzo4.pid";

// The service's folders under the program folder. Fixed once made.
struct CServiceFolders {
    std::string program;
    std::string temp;       // TempFiles/SMTPR
    std::string log;        // LogFiles/SMTPR
    std::string campaign;   // Campaign: one message store per campaign
    std::string securePdf;  // SecurePDF: the jobs waiting for the converters

    // Names the folders under programFolder and makes any that are missing, parents too.
    // Empty when they are all there and writable, else one line saying what is wrong.
    std::string Create(const std::string& programFolder);
};
