#pragma once
#include <string>

namespace platform {

// The account's default key: a file of 32 random bytes, mode 0600, at
// $XDG_DATA_HOME/kova-zozadu/default.keyset (or ~/.local/share/kova-zozadu/...).
std::string DefaultKeysetPath();
// 0 when the key file exists and can be read, else the errno value.
int AcquireDefaultKeyset();
// 0 when the key file was made (or already exists), else the errno value.
int CreateDefaultKeyset();

}  // namespace platform
