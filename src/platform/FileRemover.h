#pragma once
#include <string>

// Deletes files (and folders emptied by it) older than a number of days.
//
// Age counts from the last modification time: Linux file systems neither let a
// creation time be set nor always report one. The files cleaned here (daily logs,
// campaign logs and message stores, temporary files) are written once or only
// appended to, so their modification time is never earlier than their creation and
// a file still being written always looks young. A folder's modification time moves
// when an entry is added or removed, which only makes folders look younger.
class CFileRemover {
public:
    CFileRemover() = default;
    virtual ~CFileRemover() = default;

    // Removes every entry of folder that matches the wildcard pattern ('*' and '?',
    // letter case ignored, "*.*" matches every name) and is strictly older than
    // keepDays days: files are deleted; folders are removed, or emptied with the same
    // pattern and age first. Symbolic links are left alone, never followed.
    // True when nothing failed; a missing folder or no match is success.
    bool RemoveFiles(const std::string& folder, const std::string& pattern, int keepDays);

    // The wildcard test used for every entry.
    static bool MatchesPattern(const std::string& name, const std::string& pattern);
};
