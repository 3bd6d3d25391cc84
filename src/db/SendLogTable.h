#pragma once
#include <string>

// The send-log table of a campaign. Its name is made from the campaign number alone, so
// nothing outside can change the SQL; a negative number is refused with CDbError (source names
// the engine for the error's report).
std::string SendLogTableName(const char* source, int cno);
