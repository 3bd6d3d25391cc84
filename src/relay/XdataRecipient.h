#pragma once
#include <string>

namespace relay {

// Splits an XDATA record's recipient into local part and domain as the SMTP address
// splitter does: tokens separated by runs of space, "<", "@" and ">", a quoted token
// losing its quotes; both parts 1 to 64 characters.
bool SplitXdataRecipient(const std::string& text, std::string& local, std::string& domain);

}  // namespace relay
