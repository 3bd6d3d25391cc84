// Arbitrary descriptions of a message through the composer: texts of every UTF-16 unit
// (lone surrogates, NUL, CR and LF included) in every field, any charset name, structure
// and body encoding. The composer must finish, and no header line may be broken by a
// caller's CR or LF: every line of the header block is a "Name:" line or a continuation, of
// at most 998 octets.
//
// Input: byte 0 the HTML flag, the body encoding and which of the properties are present;
// byte 1 the recipient limit; the rest are UTF-16 units (two bytes each) split into fields
// at the unit 0xFFFF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mime/compose/MimeBufferOutput.h"
#include "mime/compose/MimeComposer.h"

namespace {

std::vector<std::u16string> Fields(const uint8_t* data, size_t size) {
    std::vector<std::u16string> fields(1);
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (unit == 0xFFFF) {
            fields.emplace_back();
        } else {
            fields.back() += unit;
        }
    }
    fields.resize(14);
    return fields;
}

// A header line starts with a name and a colon, or with white space (a continuation).
bool IsHeaderLine(const std::string& line) {
    if (line.empty()) return false;
    if (line[0] == ' ' || line[0] == '\t') return true;
    return line.find(':') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    std::vector<std::u16string> f = Fields(data + 2, size - 2);

    CMimeInput properties;
    const char16_t* names[] = {u"FromName",      u"FromAddr", u"Subject",    u"BodyText",
                               u"BodyTextAlter", u"RcptName", u"ReplyToName"};
    for (int i = 0; i < 7; ++i)
        if (i == 1 || (flags >> (i % 5 + 3)) & 1) properties.Set(names[i], f[i + 1]);
    std::vector<CMimeRecipient> recipients{{f[8], f[2], data[1] % 3},
                                           {f[1], f[9], (data[1] >> 2) % 3}};
    std::vector<CMimeAttachment> attachments, related;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    CMimeAttachment item;
    item.displayName = f[10];
    item.sourcePath = f[11];
    item.contentId = f[12];
    item.contentType = f[13];
    item.transferEncoding = flags & 1;
    item.disposition = (flags >> 1) % 3;
    item.data = bytes.data();
    item.size = bytes.size();
    if (flags & 0x80) attachments.push_back(item);
    if (flags & 0x40) related.push_back(item);
    CMimeHeaderList extra{{f[12], f[13]}};

    CMimeBufferOutput output(64);
    std::vector<CMimeError> errors;
    CMimeComposer composer;
    composer.SetCharset(f[0]);
    composer.SetHtml((flags >> 2) & 1);
    composer.SetBodyEncoding((flags >> 3) % 3);
    composer.SetRecipientLimit(data[1] % 4);
    composer.SetInputs(recipients, properties, attachments, related, extra, output, errors);
    composer.Compose();

    const std::string message(output.Data(), output.Length());
    if (output.Data()[output.Length()] != '\0') __builtin_trap();
    const size_t end = message.find("\r\n\r\n");
    if (end == std::string::npos) __builtin_trap();
    // Only a failed header encoding may leave a line unfinished (the message is refused).
    if (!errors.empty()) return 0;
    // The header block ends after the structure header, not at an empty line of a caller's.
    if (("\r\n" + message.substr(0, end + 2)).find("\r\nMIME-Version: 1.0\r\n") ==
        std::string::npos)
        __builtin_trap();
    size_t at = 0;
    while (at < end + 2) {
        size_t eol = message.find("\r\n", at);
        const std::string line = message.substr(at, eol - at);
        if (line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
        if (line.size() > 998) __builtin_trap();
        if (!IsHeaderLine(line)) __builtin_trap();
        at = eol + 2;
    }
    return 0;
}
