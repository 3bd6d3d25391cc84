#include "mime/compose/MimeComposer.h"

#include <cstdio>
#include <cstdlib>

#include "mime/charset/HeaderText.h"
#include "mime/compose/BodyEncoding.h"
#include "mime/compose/MimeBoundary.h"
#include "platform/CurrentProcess.h"
#include "platform/LocalTime.h"
#include "platform/MimeTypes.h"
#include "platform/WholeFile.h"

using namespace mime;
namespace prop = mime_property;

namespace {
const char kPreamble[] = "This is a multi-part message in MIME format.\r\n\r\n";
const char kOctetStream[] = "application/octet-stream";
// A registered type longer than this is not used (the registry value held 256 bytes).
constexpr size_t kMaxRegisteredTypeLength = 127;

// Texts are C strings to the rest of the product: a NUL ends them.
std::u16string_view UpToNul(std::u16string_view text) {
    size_t nul = text.find(u'\0');
    return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

// A caller's text for a header line: up to its NUL, in the ANSI code page, on one line.
std::string HeaderValue(std::u16string_view text) { return ToAnsi(SingleLine(UpToNul(text))); }

std::u16string Format(std::u16string_view format, std::u16string_view argument) {
    std::u16string out;
    size_t at = format.find(u"%s");
    out.append(format.substr(0, at));
    out.append(argument);
    out.append(format.substr(at + 2));
    return out;
}

std::u16string WithNumber(const char* format, int number) {
    char text[128];
    snprintf(text, sizeof text, format, number);
    return WideFromUtf8(text);
}

// "Thu, 3 Dec 2026 10:00:00 +0900": the local time and the zone's offset at that instant.
std::string FormatDateHeaderTime(std::time_t now) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    platform::LocalTime lt = platform::ToLocalTime(now);
    long offset = platform::UtcOffsetMinutesAt(now);
    long magnitude = std::labs(offset);
    char text[96];
    snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02d%02d", kDays[lt.dayOfWeek % 7],
             lt.day, kMonths[(lt.month + 11) % 12], lt.year, lt.hour, lt.minute, lt.second,
             offset < 0 ? '-' : '+', static_cast<int>(magnitude / 60),
             static_cast<int>(magnitude % 60));
    return text;
}

// The type registered for the file extension of a display name, or application/octet-stream.
std::string RegisteredTypeOf(const std::string& displayName) {
    size_t dot = displayName.rfind('.');
    size_t slash = displayName.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return kOctetStream;
    std::string type =
        platform::RegisteredContentType(std::string_view(displayName).substr(dot + 1));
    if (type.empty() || type.size() > kMaxRegisteredTypeLength) return kOctetStream;
    return type;
}

bool IsRefusedExtraHeader(std::u16string_view name) {
    for (std::u16string_view refused : {u"From", u"Subject", u"To", u"Cc", u"Bcc", u"Reply-To"})
        if (mime::EqualIgnoringAsciiCase(name, refused)) return true;
    return false;
}
}  // namespace

CMimeComposeEnvironment CMimeComposeEnvironment::System() {
    return {[] { return std::time(nullptr); }, [] { return platform::CurrentProcessId(); },
            [] { return NextBoundaryNumber(); }};
}

CMimeComposer::CMimeComposer() : m_environment(CMimeComposeEnvironment::System()) {}

void CMimeComposer::SetInputs(const std::vector<CMimeRecipient>& recipients,
                              const CMimeInput& properties,
                              const std::vector<CMimeAttachment>& attachments,
                              const std::vector<CMimeAttachment>& relatedItems,
                              const CMimeHeaderList& extraHeaders, CMimeOutput& output,
                              std::vector<CMimeError>& errors) {
    m_recipients = &recipients;
    m_properties = &properties;
    m_attachments = &attachments;
    m_relatedItems = &relatedItems;
    m_extraHeaders = &extraHeaders;
    m_output = &output;
    m_errors = &errors;
}

bool CMimeComposer::Compose() {
    if (m_output == nullptr || m_errors == nullptr) return false;
    m_recordedError = false;
    WriteHeaderBlock();
    WriteStructureHeader();
    WriteBody();
    return !m_recordedError;
}

void CMimeComposer::AddError(int code, std::u16string message) {
    m_errors->push_back(CMimeError{code, std::move(message)});
    m_recordedError = true;
}

std::u16string CMimeComposer::Property(std::u16string_view name) const {
    const std::u16string* value = m_properties->Find(name);
    return value ? std::u16string(UpToNul(*value)) : std::u16string();
}

// ---- Header block ----

void CMimeComposer::WriteHeaderBlock() {
    WriteDate();
    if (!WriteFrom() || !WriteSubject() || !WriteRecipients()) return;
    WriteReplyTo();
    WriteExtraHeaders();
}

void CMimeComposer::WriteDate() {
    std::string date = Has(prop::kDate) ? HeaderValue(Property(prop::kDate))
                                        : FormatDateHeaderTime(m_environment.clock());
    Out("Date: " + date + "\r\n");
}

bool CMimeComposer::WriteFrom() {
    if (!Has(prop::kFromAddr)) {
        AddError(CMimeError::kNoSender, u"No sender address specified");
        return true;
    }
    const std::string address = HeaderValue(Property(prop::kFromAddr));
    if (!Has(prop::kFromName)) {
        Out("From: <" + address + ">\r\n");
        return true;
    }
    std::string line = "From: \"";
    int rc = EncodeHeaderText(Property(prop::kFromName), m_charset, line);
    Out(line);
    if (rc != 0) {
        AddError(CMimeError::kEncodingFailed,
                 WithNumber("Fail encoding FromName with charset(win32 error:%d)", rc));
        return false;
    }
    Out("\" <" + address + ">\r\n");
    return true;
}

bool CMimeComposer::WriteSubject() {
    if (!Has(prop::kSubject)) return true;
    std::string line = "Subject: ";
    int rc = EncodeHeaderText(Property(prop::kSubject), m_charset, line);
    Out(line);
    if (rc != 0) {
        AddError(CMimeError::kEncodingFailed,
                 WithNumber("Fail encoding Subject with charset(win32 error:%d)", rc));
        return false;
    }
    Out("\r\n");
    return true;
}

bool CMimeComposer::WriteRecipients() {
    if (m_recipients->empty()) return true;
    if (Has(prop::kRcptName)) {
        std::string line = "To: \"";
        int rc = EncodeHeaderText(Property(prop::kRcptName), m_charset, line);
        Out(line);
        if (rc != 0) {
            AddError(CMimeError::kEncodingFailed,
                     WithNumber("Fail encoding RcptName with charset(win32 error:%d)", rc));
            return false;
        }
        Out("\"\r\n");
        return true;
    }
    auto hasType = [this](int type) {
        for (const CMimeRecipient& r : *m_recipients)
            if (r.type == type) return true;
        return false;
    };
    if (hasType(CMimeRecipient::kTo)) WriteAddressList(CMimeRecipient::kTo, "To: ");
    if (hasType(CMimeRecipient::kCc)) WriteAddressList(CMimeRecipient::kCc, "Cc: ");
    return true;
}

void CMimeComposer::WriteAddressList(int type, const char* label) {
    std::string line = label;
    int written = 0;
    for (const CMimeRecipient& recipient : *m_recipients) {
        if (recipient.type != type) continue;
        if (written > m_recipientLimit) break;
        const std::u16string name = SingleLine(UpToNul(recipient.name));
        const std::string address = HeaderValue(recipient.address);
        std::string entry;
        if (name.empty()) {
            entry = "<" + address + ">";
        } else if (IsPlainAscii(name)) {
            entry = "\"" + ToAnsi(name) + "\" <" + address + ">";
        } else {
            // The whole name as one encoded word, however long.
            std::string bytes;
            int rc = ConvertToCodePage(name, m_charset.CodePage(), bytes);
            if (rc != 0) {
                AddError(CMimeError::kEncodingFailed,
                         WithNumber("Fail encoding RcptName with charset(win32 error:%d)", rc));
                break;
            }
            entry = "\"" + EncodedWord(bytes, m_charset.Name8()) + "\" <" + address + ">";
        }
        if (written > 0) line += ",\r\n\t";
        line += entry;
        ++written;
    }
    line += "\r\n";
    Out(line);
}

void CMimeComposer::WriteReplyTo() {
    if (Has(prop::kReplyTo)) {
        const std::string address = HeaderValue(Property(prop::kReplyTo));
        if (!Has(prop::kReplyToName)) {
            Out("Reply-To: <" + address + ">\r\n");
            return;
        }
        std::string line = "Reply-To: \"";
        // Whether the name converted is not checked: the address is what matters here.
        EncodeHeaderText(Property(prop::kReplyToName), m_charset, line);
        Out(line + "\" <" + address + ">\r\n");
        return;
    }
    for (const CMimeRecipient& r : *m_recipients)
        if (r.type == CMimeRecipient::kReplyTo) {
            WriteAddressList(CMimeRecipient::kReplyTo, "Reply-To: ");
            return;
        }
}

void CMimeComposer::WriteExtraHeaders() {
    for (const auto& [name, value] : *m_extraHeaders) {
        if (IsRefusedExtraHeader(UpToNul(name))) {
            AddError(CMimeError::kHeaderNotAllowed,
                     Format(u"'%s' is not allowed into the extension-headers", UpToNul(name)));
            continue;
        }
        Out(HeaderValue(name) + ": " + HeaderValue(value) + "\r\n");
    }
}

// ---- Structure and body ----

std::string CMimeComposer::MakeBoundary() {
    return FormatBoundary(m_environment.nextBoundaryNumber(), m_environment.processId(),
                          m_environment.clock());
}

std::string CMimeComposer::CharsetLine(const char* type) const {
    return std::string("Content-Type: ") + type + ";\r\n\tcharset=\"" + m_charset.Name8() +
           "\"\r\n";
}

std::string CMimeComposer::TransferEncodingLine() const {
    switch (m_bodyEncoding) {
        case kEncodingBase64:
            return "Content-Transfer-Encoding: base64\r\n";
        case kEncodingQuotedPrintable:
            return "Content-Transfer-Encoding: quoted-printable\r\n";
        default:
            return "Content-Transfer-Encoding: 8bit\r\n";
    }
}

void CMimeComposer::WriteStructureHeader() {
    Out("MIME-Version: 1.0\r\n");
    m_boundary.clear();
    if (!m_attachments->empty()) {
        const char* type = "multipart/mixed";
        for (const CMimeAttachment& a : *m_attachments)
            if (mime::EqualIgnoringAsciiCase(UpToNul(a.contentType), u"message/delivery-status"))
                type = "multipart/report; report-type=delivery-status";
        m_structure = kMixed;
        m_boundary = MakeBoundary();
        Out(std::string("Content-Type: ") + type + ";\r\n\tboundary=\"" + m_boundary + "\"\r\n");
    } else if (m_html == 1 && !m_relatedItems->empty()) {
        m_structure = kRelated;
        m_boundary = MakeBoundary();
        Out("Content-Type: multipart/related;\r\n\tboundary=\"" + m_boundary + "\"\r\n");
    } else if (Has(prop::kBodyTextAlter)) {
        m_structure = kAlternative;
        m_boundary = MakeBoundary();
        Out("Content-Type: multipart/alternative;\r\n\tboundary=\"" + m_boundary + "\"\r\n");
    } else {
        m_structure = m_html == 1 ? kSingleHtml : kSinglePlain;
        Out(CharsetLine(m_html == 1 ? "text/html" : "text/plain") + TransferEncodingLine());
    }
    Out("\r\n");
}

void CMimeComposer::WriteBody() {
    switch (m_structure) {
        case kMixed:
            Out(kPreamble);
            if (m_html != 1) {
                WriteTextPart(m_boundary, false, prop::kBodyText);
            } else if (!m_relatedItems->empty()) {
                WriteRelatedBlock(m_boundary);
            } else {
                WriteAlternativeBlock(m_boundary);
            }
            WriteAttachments(m_boundary);
            break;
        case kRelated:
            Out(kPreamble);
            WriteRelatedBlock(m_boundary);
            break;
        case kAlternative:
            Out(kPreamble);
            WriteAlternativeBlock(m_boundary);
            break;
        default: {
            std::u16string body = Property(prop::kBodyText);
            if (m_structure == kSingleHtml) body = WithContentIds(std::move(body));
            Out(EncodedBody(std::move(body)) + "\r\n");
            return;
        }
    }
    Out("--" + m_boundary + "--\r\n\r\n");
}

void CMimeComposer::WriteAlternativeBlock(const std::string& enclosing) {
    const bool nested = m_structure != kAlternative;
    std::string boundary = enclosing;
    if (nested) {
        boundary = MakeBoundary();
        Out("--" + enclosing + "\r\nContent-Type: multipart/alternative;\r\n\tboundary=\"" +
            boundary + "\"\r\n\r\n");
    }
    if (m_html == 1) {
        WriteTextPart(boundary, false, prop::kBodyTextAlter);
        WriteTextPart(boundary, true, prop::kBodyText);
    } else {
        WriteTextPart(boundary, false, prop::kBodyText);
        std::u16string headers = Property(prop::kBodyTextAlterContentType);
        if (!headers.empty()) {
            WriteGivenHeaderPart(boundary, headers, prop::kBodyTextAlter);
        } else {
            WriteTextPart(boundary, false, prop::kBodyTextAlter);
        }
    }
    if (nested) Out("--" + boundary + "--\r\n\r\n");
}

void CMimeComposer::WriteRelatedBlock(const std::string& enclosing) {
    const bool nested = m_structure != kRelated;
    std::string boundary = enclosing;
    if (nested) {
        boundary = MakeBoundary();
        Out("--" + enclosing + "\r\nContent-Type: multipart/related;\r\n\tboundary=\"" + boundary +
            "\"\r\n\r\n");
    }
    WriteAlternativeBlock(boundary);
    WriteRelatedParts(boundary);
    if (nested) Out("--" + boundary + "--\r\n\r\n");
}

void CMimeComposer::WriteTextPart(const std::string& boundary, bool html,
                                  std::u16string_view property) {
    std::u16string body = Property(property);
    if (html) body = WithContentIds(std::move(body));
    Out("--" + boundary + "\r\n" + CharsetLine(html ? "text/html" : "text/plain") +
        TransferEncodingLine() + "\r\n" + EncodedBody(std::move(body)) + "\r\n");
}

void CMimeComposer::WriteGivenHeaderPart(const std::string& boundary, std::u16string_view headers,
                                         std::u16string_view property) {
    // The caller's complete header lines, written as they are.
    Out("--" + boundary + "\r\n" + ToAnsi(headers) + TransferEncodingLine() + "\r\n" +
        EncodedBody(Property(property)) + "\r\n");
}

std::string CMimeComposer::EncodedBody(std::u16string text) const {
    std::u16string whole = Property(prop::kPreBody) + text + Property(prop::kPostBody);
    if (whole.empty()) return {};
    std::string bytes;
    if (ConvertToCodePage(whole, m_charset.CodePage(), bytes) != 0) bytes = ToAnsi(whole);
    switch (m_bodyEncoding) {
        case kEncodingBase64:
            return EncodeBase64Lines(bytes);
        case kEncodingQuotedPrintable:
            return EncodeQuotedPrintable(bytes);
        default:
            return ToCrLf(bytes);
    }
}

std::u16string CMimeComposer::WithContentIds(std::u16string html) const {
    for (const CMimeAttachment& item : *m_relatedItems) {
        std::u16string_view path = UpToNul(item.sourcePath);
        // An empty path would match everywhere.
        if (path.empty()) continue;
        const std::u16string reference = u"cid:" + std::u16string(UpToNul(item.contentId));
        // Searching goes on after each replacement, so a reference that contains the path
        // is not replaced again.
        for (size_t at = html.find(path); at != std::u16string::npos;
             at = html.find(path, at + reference.size())) {
            html.replace(at, path.size(), reference);
        }
    }
    return html;
}

// ---- Attachments and related items ----

void CMimeComposer::WriteAttachments(const std::string& boundary) {
    for (const CMimeAttachment& item : *m_attachments)
        if (!WriteAttachmentPart(item, boundary, false)) return;
}

void CMimeComposer::WriteRelatedParts(const std::string& boundary) {
    for (const CMimeAttachment& item : *m_relatedItems)
        if (!WriteAttachmentPart(item, boundary, true)) return;
}

bool CMimeComposer::WriteAttachmentPart(const CMimeAttachment& item, const std::string& boundary,
                                        bool related) {
    const std::string displayName = HeaderValue(item.displayName);
    std::string type = HeaderValue(item.contentType);
    if (type.empty()) type = RegisteredTypeOf(displayName);
    std::string headers = "--" + boundary + "\r\nContent-Type: " + type + ";\r\n";
    const std::string extra = HeaderValue(item.extraParameter);
    if (!extra.empty()) headers += "\t" + extra + "\r\n";
    std::string name;
    int rc = EncodeHeaderText(UpToNul(item.displayName), m_charset, name);
    if (rc != 0) {
        Out(headers + "\tname=\"" + name);
        const char* format = related
                                 ? "Fail encoding relate file name with charset(win32 error:%d)"
                                 : "Fail encoding attach file name with charset(win32 error:%d)";
        AddError(CMimeError::kEncodingFailed, WithNumber(format, rc));
        return false;
    }
    headers += "\tname=\"" + name + "\"\r\n";
    const bool eightBit = mime::EqualIgnoringAsciiCase(WideFromUtf8(type), u"message/rfc822") ||
                          item.transferEncoding == CMimeAttachment::k8bit;
    headers +=
        eightBit ? "Content-Transfer-Encoding: 8bit\r\n" : "Content-Transfer-Encoding: base64\r\n";
    const std::string contentId = HeaderValue(item.contentId);
    if (!contentId.empty()) headers += "Content-ID: <" + contentId + ">\r\n";
    const std::string fileNameLine = "\tfilename=\"" + name + "\"\r\n";
    if (item.disposition == CMimeAttachment::kAttachment) {
        headers += "Content-Disposition: attachment;\r\n" + fileNameLine;
    } else if (item.disposition == CMimeAttachment::kInline) {
        headers += related ? "Content-Disposition: inline\r\n"
                           : "Content-Disposition: inline;\r\n" + fileNameLine;
    }
    Out(headers + "\r\n");
    WriteAttachmentContent(item, eightBit);
    Out("\r\n");
    return true;
}

void CMimeComposer::WriteAttachmentContent(const CMimeAttachment& item, bool eightBit) {
    std::string content;
    if (item.data != nullptr) {
        content.assign(item.data, item.size);
    } else {
        const std::u16string_view path = UpToNul(item.sourcePath);
        int rc = platform::ReadWholeFile(ToAnsi(path), content);
        // An empty file has no text to send as 8bit.
        if (rc != 0 || (eightBit && content.empty())) {
            AddError(CMimeError::kFileNotFound, Format(u"%s - file not found", path));
            return;
        }
    }
    Out(eightBit ? ToCrLf(UpToNul(content)) : EncodeBase64Lines(content));
}
