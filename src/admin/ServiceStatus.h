#pragma once
#include <ostream>
#include <string>

class CDbAccess;

// The admin tool's views of a service: whether it runs on a settings file and how it is
// doing (status), and every setting it reads from the database (settings).
class CServiceStatus {
public:
    // What the settings file says about the service.
    struct Sources {
        std::string settingsPath;
        std::string programFolder;
        std::string commandEvent;
        std::string senderProgram;
    };
    static void PrintStatus(CDbAccess& db, const Sources& sources, std::ostream& out);
    // SMTP settings in the service's order, then GlobalConfig; the password is masked.
    static void PrintSettings(CDbAccess& db, std::ostream& out);

    static constexpr int kLastEvents = 5;
};
