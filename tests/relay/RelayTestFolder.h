#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/AppConfig.h"
#include "support/TestFiles.h"

// A program folder of its own for one test, with the configuration's folders and log
// files in it, removed afterwards.
class RelayTestFolder {
public:
    RelayTestFolder() {
        root = std::filesystem::temp_directory_path() /
               testsupport::CurrentTestFolderName("kova-relay");
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        CAppConfig::DestroyInstance();
        CAppConfig* config = CAppConfig::GetInstance();
        config->InitFolders(root.string());
        config->CreateLogFiles();
    }
    ~RelayTestFolder() {
        CAppConfig::DestroyInstance();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string Campaigns() const { return CAppConfig::GetInstance()->GetCampaignFolder(); }
    std::string Logs() const { return CAppConfig::GetInstance()->GetLogFolder(); }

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
};
