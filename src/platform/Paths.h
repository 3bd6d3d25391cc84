#pragma once
#include <string>

namespace platform {

// Folder of the running executable, without a trailing slash.
std::string ExecutableFolder();
std::string ExecutablePath();
// $TMPDIR or /tmp, with a trailing slash.
std::string TempFolder();
// Creates the folder and every missing parent; true when it exists afterwards.
bool MakeDirectories(const std::string& path);
// 0 when files can be created in the folder, else the errno value that forbids it.
int FolderWritableError(const std::string& path);
// The machine's fully qualified DNS name, or the host name when it has none; empty on failure.
std::string FullyQualifiedHostName();
// The machine's host name as the kernel has it; empty when it cannot be read.
std::string HostName();
// strerror_r text of an errno value.
std::string SystemErrorText(int errorCode);

}  // namespace platform
