// Arbitrary bytes as a received message, read by the message parser both ways: the whole
// message with its parts (within the parser's bounds) and the top-level header alone. The
// two must agree on the header fields the relay looks up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mime/parser/MsgParserEx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The relay hands the parser a NUL-terminated text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    CMsgParserEx whole, header;
    const bool wholeOk = whole.Parse(text.c_str());
    const bool headerOk = header.ParseHeader(text.c_str());
    if (wholeOk != headerOk) __builtin_trap();
    for (const char* name : {"From:", "To:", "Date:", "X-KOVA-Campaign:", "Content-Type:"}) {
        const CMimeHeaderField* a = whole.FindField(name);
        const CMimeHeaderField* b = header.FindField(name);
        if ((a == nullptr) != (b == nullptr) || (a && a->value != b->value)) __builtin_trap();
    }
    if (whole.GetResult().parts.size() > CMimeParserEx::kMaxParts) __builtin_trap();
    return 0;
}
