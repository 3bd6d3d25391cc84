#include "platform/FileRemover.h"

#include <fnmatch.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

bool CFileRemover::MatchesPattern(const std::string& name, const std::string& pattern) {
    // "*.*" is the traditional "every name", dots or not.
    if (pattern == "*.*" || pattern == "*") return true;
    return fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

bool CFileRemover::RemoveFiles(const std::string& folder, const std::string& pattern,
                               int keepDays) {
    const auto now = fs::file_time_type::clock::now();
    const int64_t limitSeconds = static_cast<int64_t>(keepDays) * 86400;
    bool result = true;

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return true;  // a folder that does not exist has nothing to remove
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            result = false;
            break;
        }
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (!MatchesPattern(name, pattern)) continue;

        std::error_code statError;
        fs::file_status status = fs::symlink_status(path, statError);
        if (statError) continue;  // vanished meanwhile
        // A link is never followed nor removed: nothing the service writes is a link,
        // so one found here was put there by someone on purpose.
        if (fs::is_symlink(status)) continue;
        auto modified = fs::last_write_time(path, statError);
        if (statError) continue;
        int64_t ageSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
        if (ageSeconds <= limitSeconds) continue;

        std::error_code removeError;
        if (fs::is_directory(status)) {
            fs::remove(path, removeError);
            if (removeError == std::errc::directory_not_empty) {
                RemoveFiles(path.string(), pattern, keepDays);
                removeError.clear();
                fs::remove(path, removeError);
                if (removeError) result = false;
            }
            // Any other failure of the first attempt leaves the folder for the next pass.
        } else {
            fs::remove(path, removeError);
            if (removeError) result = false;
        }
    }
    return result;
}
