#pragma once
#include <ostream>
#include <string>

class CDbAccess;

// The admin tool's views of a service: whether it runs on a settings file and how it is
// doing.
class CServiceStatus {
public:
    // What the settings file says about the service.
    struct Sources {
        std::string settingsPath;
        std::string programFolder;
        std::string commandEvent;
        std::string senderProgram;
    };
    // True when a service runs on the settings file.
    static bool PrintStatus(CDbAccess& db, const Sources& sources, std::ostream& out);

    static constexpr int kLastEvents = 5;
};
