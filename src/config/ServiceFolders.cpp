#include "config/ServiceFolders.h"

#include <cerrno>

#include "config/SettingNames.h"
#include "platform/FileRemover.h"
#include "platform/Paths.h"

namespace {
constexpr size_t kMaxPath = 260;
}

std::string CServiceFolders::Create(const std::string& programFolder) {
    if (programFolder.empty() || programFolder.size() > kMaxPath)
        return "the program folder \"" + programFolder.substr(0, kMaxPath) +
               "\" is empty or longer than 260 characters";
    program = programFolder;
    while (program.size() > 1 && program.back() == '/') program.pop_back();
    temp = program + "/TempFiles/SMTPR";
    log = program + "/LogFiles/SMTPR";
    campaign = program + "/Campaign";
    securePdf = program + "/SecurePDF";
    for (const std::string* folder : {&temp, &log, &campaign, &securePdf}) {
        if (folder->size() > kMaxPath)
            return "the folder " + *folder + " is longer than 260 characters";
        // Missing parents are created too: a fresh install must not run without its logs.
        // A folder that cannot be made or written to stops the start: the service would
        // run without logs or lose the mail it accepts.
        int error = platform::MakeDirectories(*folder) ? platform::FolderWritableError(*folder)
                                                       : (errno ? errno : ENOTDIR);
        if (error != 0)
            return "cannot use the folder " + *folder + ": " + platform::SystemErrorText(error) +
                   " (check \"" + settingname::kProgramFolder + "\" and the folder's owner)";
    }
    return {};
}
