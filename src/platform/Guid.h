#pragma once
#include <string>
#include <string_view>

// GUIDs as text: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of hexadecimal digits, mostly in
// braces. Campaign, message and session identifiers all use this one form.
namespace platform {

// The 36-character form, without braces, in either letter case.
bool IsGuidText(std::string_view text);
// "{" + GUID text + "}". Identifiers name processes' arguments, semaphores and folders, so
// a text from the database, a command or a mail header is used for any of these only after
// it passes this check.
bool IsBracedGuid(std::string_view text);
// The canonical text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case) of a GUID with
// or without its braces; false (out unchanged) when the text is no GUID.
bool NormalizeGuid(std::string_view text, std::string& out);
// Identifiers are the same when they differ only in letter case.
bool SameGuid(std::string_view a, std::string_view b);
// A fresh random (version 4) GUID as "{...}" with lower-case digits.
std::string NewBracedGuid();

}  // namespace platform
