#pragma once
#include <string>

// _wtoi: leading blanks, optional sign, decimal digits; anything else gives 0. Settings rows
// and settings-file values are read this way, so a stray character never stops a start.
int ParseIntLikeWtoi(const std::string& text);
