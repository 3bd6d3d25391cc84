#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "log/ServiceLogs.h"
#include "support/TestFiles.h"

// A program folder of its own for one test, with the service's folders and log files in it,
// removed afterwards; the logs and settings the components under test are given.
class RelayTestFolder {
public:
    RelayTestFolder() {
        root = std::filesystem::temp_directory_path() /
               testsupport::CurrentTestFolderName("kova-relay");
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        folders.Create(root.string());
        logs.Open(folders.log);
    }
    ~RelayTestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string Campaigns() const { return folders.campaign; }
    std::string Temp() const { return folders.temp; }
    std::string Logs() const { return folders.log; }

    // Everything the log folder's files hold whose names start with prefix.
    std::string ReadLogs(const std::string& prefix) const {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(Logs()))
            if (e.path().filename().string().rfind(prefix, 0) == 0)
                all += testsupport::ReadFileText(e.path().string());
        return all;
    }
    std::string SysErr() const { return ReadLogs("SysErr_"); }
    std::string Activity() const {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(Logs()))
            if (e.path().filename().string().rfind("SysErr_", 0) != 0)
                all += testsupport::ReadFileText(e.path().string());
        return all;
    }

    std::filesystem::path root;
    CServiceFolders folders;
    CServiceLogs logs;
    CServiceSettings settings;
};
