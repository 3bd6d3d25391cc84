#pragma once
#include <string>

namespace platform {

// Reads a regular file whole into content; 0, or the errno value of the failure (EISDIR
// for a folder, EINVAL for another kind of file that is no regular file, ENOMEM for one
// too large to hold in memory). On failure the content is empty, never part of the file.
int ReadWholeFile(const std::string& path, std::string& content);

}  // namespace platform
