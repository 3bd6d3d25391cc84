/*
 * The base sink writes each content chunk unchanged to standard output.
 */
#include "mime/parser/MimeParserOutput.h"

#include <cstdio>

void CMimeParserOutput::Write(const char* data, size_t length) { fwrite(data, 1, length, stdout); }
