#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// One address of the To:, Cc: or Reply-To: lists.
struct CMimeRecipient {
    enum Type { kTo = 0, kCc = 1, kReplyTo = 2 };
    std::u16string name;  // display name; may be empty
    std::u16string address;
    int type = kTo;
};

// An attachment, or an inline resource of an HTML body (a related item).
struct CMimeAttachment {
    enum TransferEncoding { kBase64 = 0, k8bit = 1 };
    enum Disposition { kAttachment = 0, kInline = 1, kNoDisposition = 2 };
    // Shown in name= and filename=; its extension selects the content type when none is given.
    std::u16string displayName;
    // The file read when there is no data; for related items also the text the HTML body
    // uses to refer to the item, replaced by "cid:" and the content ID.
    std::u16string sourcePath;
    std::u16string contentType;      // empty: the type registered for the extension
    int transferEncoding = kBase64;  // 1: 8bit; any other value: base64
    int disposition = kAttachment;   // 0 attachment, 1 inline, other: no Content-Disposition
    std::u16string contentId;
    std::u16string extraParameter;  // one more line of the Content-Type header
    // The content, owned by the caller and kept alive while composing; nullptr: read the file.
    const char* data = nullptr;
    size_t size = 0;
};

// An error the composer found; the message is usable only when none was recorded.
struct CMimeError {
    enum Code {
        kNoSender = 1,
        kHeaderNotAllowed = 3,
        kFileNotFound = 5,
        kEncodingFailed = 7,
        kInvalidCharset = 8,       // charset text that no charset name can be
        kInvalidHeaderName = 9,    // an extra header name with a blank, colon or non-ASCII
        kInvalidHeaderValue = 10,  // a line break in an extra header value, or no room to fold
        kLineTooLong = 11,         // a header that no folding brings within 998 octets a line
    };
    int code = 0;
    std::u16string message;
};

// Extra headers in the order they are written: (name, value).
using CMimeHeaderList = std::vector<std::pair<std::u16string, std::u16string>>;
