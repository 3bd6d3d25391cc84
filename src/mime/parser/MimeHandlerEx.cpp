/*
 * Default handler: every part gets a standard-output sink, destroyed when its content ends.
 */
#include "mime/parser/MimeHandlerEx.h"

std::unique_ptr<CMimeParserOutput> CMimeHandlerEx::OnPartHeader(const CMimePart&) {
    return std::make_unique<CMimeParserOutput>();
}

void CMimeHandlerEx::OnPartEnd(const CMimePart&, std::unique_ptr<CMimeParserOutput> output) {
    output.reset();
}
