#pragma once
#include <string>

namespace platform {

// Files that hold secrets (the database with the SMTP password) are readable by their
// owner only.

// Takes every permission of group and others from an existing file; 0, or the errno
// value (ENOENT when there is no such file).
int MakeOwnerOnly(const std::string& path);
// True when the file exists and others (neither owner nor group) may read it.
bool IsReadableByOthers(const std::string& path);

}  // namespace platform
