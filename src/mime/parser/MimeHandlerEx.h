#pragma once
#include <memory>

#include "mime/parser/MimeHeaderField.h"
#include "mime/parser/MimeParserOutput.h"

// Receives the engine's part events.
class CMimeHandlerEx {
public:
    virtual ~CMimeHandlerEx() = default;
    // A part's header block has been read; the result receives its content (null: skip it).
    virtual std::unique_ptr<CMimeParserOutput> OnPartHeader(const CMimePart& part);
    // The part's content has ended; the output is destroyed.
    virtual void OnPartEnd(const CMimePart& part, std::unique_ptr<CMimeParserOutput> output);
};
