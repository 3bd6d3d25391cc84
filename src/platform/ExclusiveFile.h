#pragma once
#include <string>

namespace platform {

// Creates a file that must not exist yet with the given content and mode. The content is
// written to a temporary name first and linked into place, so nobody ever sees half a
// file and an existing file is never overwritten (EEXIST). Returns 0 or the errno value.
int CreateNewFile(const std::string& path, const std::string& content, unsigned mode);
// Removes a file; 0 or the errno value (ENOENT when there was none).
int RemoveFile(const std::string& path);
// 0 when the path exists, else the errno value.
int FileExists(const std::string& path);

}  // namespace platform
