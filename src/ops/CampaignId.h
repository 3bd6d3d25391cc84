#pragma once
#include <string>

// Campaign identifiers are braced GUID texts ("{63E3F849-267F-4b6b-BC6E-496295D789B3}").
// They name processes' arguments, semaphores and folders, so a text from the database
// or a command is used for any of these only after it passes IsBracedGuid.
bool IsBracedGuid(const std::string& text);

// Campaign ids are the same campaign when they differ only in letter case.
bool SameCampaignId(const std::string& a, const std::string& b);
