/*
 * Builds an Internet message from caller-given recipients, properties, attachments, related items
 * and extra headers, writing it piece by piece into a caller-owned output. Compose runs three
 * stages in order: the header block (Date, From, Subject, To/Cc, Reply-To, extra headers), then
 * the structure header (MIME-Version and the top Content-Type, which fixes the structure and the
 * top boundary), then the body, which nests related and alternative blocks as that structure asks.
 * Problems never throw; each becomes an entry in the caller's error list through AddError, and
 * some end the header block or a list of parts early. SetInputs keeps pointers, so its objects
 * must outlive Compose, and the charset, HTML flag and body encoding set beforehand shape every
 * header and part.
 */
#include "mime/compose/MimeComposer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
// Text shown above the first boundary, for readers without MIME support. It is written once per
// multipart structure, before its first part.
const char kPreamble[] = "This is a multi-part message in MIME format.\r\n\r\n";
const char kOctetStream[] = "application/octet-stream";
// A registered type longer than this is not used (the registry value held 256 bytes).
constexpr size_t kMaxRegisteredTypeLength = 127;

// Texts are C strings to the rest of the product: a NUL ends them.
std::u16string_view UpToNul(std::u16string_view text) {
    // A view without a NUL comes back whole; "ab", NUL, "cd" becomes "ab".
    size_t nul = text.find(u'\0');
    return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

// A caller's text for a header line: up to its NUL, in the ANSI code page, on one line.
std::string HeaderValue(std::u16string_view text) { return ToAnsi(SingleLine(UpToNul(text))); }

// Replaces the first "%s" of the format with the argument as it stands; every format passed in
// this file holds one. Example: "'%s' is not a valid header name" with "X y" gives "'X y' is not a
// valid header name".
std::u16string Format(std::u16string_view format, std::u16string_view argument) {
    std::u16string out;
    size_t at = format.find(u"%s");
    out.append(format.substr(0, at));
    out.append(argument);
    out.append(format.substr(at + 2));
    return out;
}

// Formats one integer into at most 127 characters, with snprintf cutting longer text, and widens
// the result from UTF-8.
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
    // Month is taken as 1 to 12: (month + 11) % 12 maps 1 to index 0 (Jan) and 12 to 11 (Dec). A
    // dayOfWeek of 0 names Sunday.
    platform::LocalTime lt = platform::ToLocalTime(now);
    long offset = platform::UtcOffsetMinutesAt(now);
    long magnitude = std::labs(offset);
    char text[96];
    // The sign comes from the offset, and hours and minutes from its absolute value: an offset of
    // -330 minutes gives "-0530", and 60 gives "+0100".
    snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02d%02d", kDays[lt.dayOfWeek % 7],
             lt.day, kMonths[(lt.month + 11) % 12], lt.year, lt.hour, lt.minute, lt.second,
             offset < 0 ? '-' : '+', static_cast<int>(magnitude / 60),
             static_cast<int>(magnitude % 60));
    return text;
}

// The type registered for the file extension of a display name, or application/octet-stream.
std::string RegisteredTypeOf(const std::string& displayName) {
    // Only a dot after the last slash or backslash starts an extension. "dir.v2/readme" has none
    // and gets application/octet-stream, while "dir/a.pdf" looks up "pdf".
    size_t dot = displayName.rfind('.');
    size_t slash = displayName.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return kOctetStream;
    std::string type =
        platform::RegisteredContentType(std::string_view(displayName).substr(dot + 1));
    // An empty answer means nothing is registered. An answer over 127 characters is dropped as
    // well, and both cases give the generic type.
    if (type.empty() || type.size() > kMaxRegisteredTypeLength) return kOctetStream;
    return type;
}

// Case is ignored, so "message-id" and "MESSAGE-ID" match too.
bool IsMessageIdHeader(std::u16string_view name) {
    return mime::EqualIgnoringAsciiCase(name, u"Message-ID");
}

// Printable ASCII other than the colon, as a header name must be.
bool IsHeaderName(std::u16string_view name) {
    // Rejects the empty name, space, control characters, DEL, any non-ASCII unit, and the colon
    // that would end the name early.
    if (name.empty()) return false;
    for (char16_t c : name)
        if (c < 33 || c > 126 || c == u':') return false;
    return true;
}

// A caller's text for an error message, which ends up in logs: control characters as "?",
// and not more than fits a log line.
std::u16string Printable(std::u16string_view text) {
    // Cuts the text to 100 code units and turns C0 controls and DEL into "?", so a caller's text
    // cannot break a log line. A cut is marked with "...".
    constexpr size_t kMaxShown = 100;
    std::u16string out(text.substr(0, kMaxShown));
    for (char16_t& c : out)
        if (c < 32 || c == 127) c = u'?';
    if (text.size() > kMaxShown) out += u"...";
    return out;
}

constexpr std::u16string_view kFallbackCharset = u"utf-8";
}  // namespace

// Headers the composer writes itself, or that would change what the message is or how it is
// read: an extra one would contradict or replace the composer's own.
bool IsRefusedExtraHeader(std::u16string_view name) {
    // Each listed name is matched exactly with case ignored, and any name starting with "Content-"
    // (such as "content-type") is refused too. Message-ID is not listed: WriteExtraHeaders accepts
    // the first one and refuses later ones.
    for (std::u16string_view refused :
         {u"From", u"Subject", u"To", u"Cc", u"Bcc", u"Reply-To", u"Date", u"MIME-Version"})
        if (mime::EqualIgnoringAsciiCase(name, refused)) return true;
    const std::u16string_view content = u"Content-";
    return name.size() >= content.size() &&
           mime::EqualIgnoringAsciiCase(name.substr(0, content.size()), content);
}

// Uses the clock, process id and boundary counter of the running process. An environment passed to
// SetEnvironment replaces all three.
CMimeComposeEnvironment CMimeComposeEnvironment::System() {
    return {[] { return std::time(nullptr); }, [] { return platform::CurrentProcessId(); },
            [] { return NextBoundaryNumber(); }};
}

// Starts with the system environment; every other setting comes from member initialisers and the
// charset's own default.
CMimeComposer::CMimeComposer() : m_environment(CMimeComposeEnvironment::System()) {}

void CMimeComposer::SetCharset(std::u16string_view name) {
    // Each call starts over. An error or warning left by an earlier call is cleared, so only the
    // last name given counts.
    name = UpToNul(name);
    m_charsetError.clear();
    m_warnings.clear();
    if (!IsCharsetToken(name)) {
        // Never written: it could end the charset parameter or an encoded word early.
        m_charsetError = Format(u"'%s' is not a valid charset name", Printable(name));
        // The composer still works in UTF-8 so that a message can be built, but the saved error
        // makes Compose report failure.
        m_charset.Set(kFallbackCharset);
        return;
    }
    m_charset.Set(name);
    const int codePage = m_charset.CodePage();
    // The name is kept only when it maps to a code page other than the ANSI one that also has a
    // converter. The ANSI code page stands for a name not found in the table.
    if (codePage != kAnsiCodePage && IconvNameOfCodePage(codePage) != nullptr) return;
    // Text labelled with a name that this system does not convert would be UTF-8 under
    // another charset's label; readers would show it garbled.
    m_warnings.push_back("Charset '" + ToAnsi(Printable(name)) + "' " +
                         (codePage == kAnsiCodePage ? "is unknown" : "has no converter here") +
                         "; the message is written in utf-8");
    m_charset.Set(kFallbackCharset);
}

void CMimeComposer::SetInputs(const std::vector<CMimeRecipient>& recipients,
                              const CMimeInput& properties,
                              const std::vector<CMimeAttachment>& attachments,
                              const std::vector<CMimeAttachment>& relatedItems,
                              const CMimeHeaderList& extraHeaders, CMimeOutput& output,
                              std::vector<CMimeError>& errors) {
    // Only addresses are kept, not copies. Changes to these objects before Compose show in the
    // message, and each object must outlive Compose.
    m_recipients = &recipients;
    m_properties = &properties;
    m_attachments = &attachments;
    m_relatedItems = &relatedItems;
    m_extraHeaders = &extraHeaders;
    m_output = &output;
    m_errors = &errors;
}

bool CMimeComposer::Compose() {
    // Output and errors are checked because every later step writes to them; the other pointers
    // set in the same SetInputs call are used without a check.
    if (m_output == nullptr || m_errors == nullptr) return false;
    // Reset so that errors from an earlier Compose, or entries the caller already put in the list,
    // do not make this run fail.
    m_recordedError = false;
    // The charset error from SetCharset is raised here because only now is there an error list to
    // hold it. Composing still goes on in UTF-8.
    if (!m_charsetError.empty()) AddError(CMimeError::kInvalidCharset, m_charsetError);
    WriteHeaderBlock();
    WriteStructureHeader();
    WriteBody();
    return !m_recordedError;
}

// Every failure passes through here, which is how Compose's result tracks whether this run added
// any entry.
void CMimeComposer::AddError(int code, std::u16string message) {
    m_errors->push_back(CMimeError{code, std::move(message)});
    m_recordedError = true;
}

std::u16string CMimeComposer::Property(std::u16string_view name) const {
    // An absent property and an empty one both give an empty string; Has tells them apart.
    const std::u16string* value = m_properties->Find(name);
    return value ? std::u16string(UpToNul(*value)) : std::u16string();
}

// ---- Header block ----

void CMimeComposer::WriteHeaderBlock() {
    // Date comes first, then From, Subject and recipients. A false from any of those three skips
    // the rest of the block, Reply-To and extra headers included, while Compose still writes the
    // structure header and body.
    WriteDate();
    if (!WriteFrom() || !WriteSubject() || !WriteRecipients()) return;
    WriteReplyTo();
    WriteExtraHeaders();
}

void CMimeComposer::WriteDate() {
    // A given Date is written as given, cut at NUL and made one line. Otherwise the environment
    // clock is formatted, so a test clock gives a fixed Date.
    std::string date = Has(prop::kDate) ? HeaderValue(Property(prop::kDate))
                                        : FormatDateHeaderTime(m_environment.clock());
    Out("Date: " + date + "\r\n");
}

bool CMimeComposer::WriteFrom() {
    // A missing sender is recorded but does not end the block. No From line is written, and the
    // other headers follow.
    if (!Has(prop::kFromAddr)) {
        AddError(CMimeError::kNoSender, u"No sender address specified");
        return true;
    }
    const std::string address = HeaderValue(Property(prop::kFromAddr));
    if (!Has(prop::kFromName)) {
        WriteFolded("From: <" + address + ">", "From");
        return true;
    }
    std::string field;
    // With a name, the field reads From: "Name" <addr>, with the name as a quoted string or as
    // encoded words.
    int rc = NameField("From: ", Property(prop::kFromName), " <" + address + ">", field);
    if (rc != 0) {
        // On a conversion failure, the part built so far is written without CR LF, and false ends
        // the header block.
        Out(field);
        AddError(CMimeError::kEncodingFailed,
                 WithNumber("Fail encoding FromName with charset(win32 error:%d)", rc));
        return false;
    }
    WriteFolded(std::move(field), "From");
    return true;
}

int CMimeComposer::AppendQuotedName(std::u16string_view name, std::string& field,
                                    bool encodeAll) const {
    // The name is made one line first, so it cannot start a new header line.
    const std::u16string text = SingleLine(name);
    // A name that needs no encoding becomes a quoted string. Otherwise, or when encodeAll forces
    // it, the whole name becomes encoded words inside quotes.
    if (!encodeAll && !NeedsEncoding(text)) {
        field += QuotedString(ToAnsi(text));
        return 0;
    }
    field += '"';
    const int rc = EncodeHeaderText(text, m_charset, field, true);
    // The closing quote is added only on success. On failure, field ends with whatever
    // EncodeHeaderText left after the opening quote.
    if (rc == 0) field += '"';
    return rc;
}

int CMimeComposer::NameField(const std::string& label, std::u16string_view name,
                             const std::string& suffix, std::string& field) const {
    // The field is overwritten, not appended to.
    field = label;
    int rc = AppendQuotedName(name, field, false);
    if (rc != 0) return rc;
    field += suffix;
    // The first try puts the name in its shortest form and folds at white space. Only when folding
    // fails, as for one unbroken word over 998 octets, is the field rebuilt with the name wholly
    // in encoded words, which can be split anywhere.
    if (FoldLongLines(field, label.size())) return 0;
    // A name without white space to fold at: encoded words break anywhere.
    field = label;
    rc = AppendQuotedName(name, field, true);
    if (rc == 0) field += suffix;
    return rc;
}

void CMimeComposer::WriteFolded(std::string field, const char* headerName) {
    // The indent passed is the header name's length plus one for the colon, which is 5 for "From".
    if (!FoldLongLines(field, strlen(headerName) + 1)) {
        AddError(CMimeError::kLineTooLong,
                 WideFromUtf8(std::string("The ") + headerName +
                              " header cannot be folded into lines of 998 octets"));
        return;
    }
    Out(field + "\r\n");
}

bool CMimeComposer::WriteSubject() {
    // With no Subject property, no Subject line is written and no error is recorded.
    if (!Has(prop::kSubject)) return true;
    const std::u16string subject = Property(prop::kSubject);
    std::string field = "Subject: ";
    // The first try encodes only what needs it, so ASCII words stay readable. The retry below
    // encodes all of it, so encoded words can break a long run where folding at white space
    // cannot.
    int rc = EncodeHeaderText(subject, m_charset, field);
    if (rc == 0 && !FoldLongLines(field, 8)) {
        // A run of text too long for a line: encoded words may break it anywhere.
        field = "Subject: ";
        rc = EncodeHeaderText(subject, m_charset, field, true);
    }
    // A failure from either try writes the partial field without CR LF, records the error and ends
    // the header block.
    if (rc != 0) {
        Out(field);
        AddError(CMimeError::kEncodingFailed,
                 WithNumber("Fail encoding Subject with charset(win32 error:%d)", rc));
        return false;
    }
    Out(field + "\r\n");
    return true;
}

bool CMimeComposer::WriteRecipients() {
    // With no recipients, no To or Cc line is written and no error is recorded, even when RcptName
    // is set.
    if (m_recipients->empty()) return true;
    // A RcptName replaces the whole list with a single To line that carries only that name and no
    // addresses. Cc entries are then not written either.
    if (Has(prop::kRcptName)) {
        std::string field;
        int rc = NameField("To: ", Property(prop::kRcptName), "", field);
        if (rc != 0) {
            Out(field);
            AddError(CMimeError::kEncodingFailed,
                     WithNumber("Fail encoding RcptName with charset(win32 error:%d)", rc));
            return false;
        }
        WriteFolded(std::move(field), "To");
        return true;
    }
    auto hasType = [this](int type) {
        for (const CMimeRecipient& r : *m_recipients)
            if (r.type == type) return true;
        return false;
    };
    // To comes before Cc. Each line is written only when some recipient has that type; recipients
    // of other types appear in neither line.
    if (hasType(CMimeRecipient::kTo)) WriteAddressList(CMimeRecipient::kTo, "To: ");
    if (hasType(CMimeRecipient::kCc)) WriteAddressList(CMimeRecipient::kCc, "Cc: ");
    return true;
}

void CMimeComposer::WriteAddressList(int type, const char* label) {
    std::string line = label;
    int written = 0;
    for (const CMimeRecipient& recipient : *m_recipients) {
        if (recipient.type != type) continue;
        // The limit is checked before each entry, so the default of 1000 lists up to 1001 entries
        // (indexes 0 to 1000). The rest are dropped without an error.
        if (written > m_recipientLimit) break;
        const std::u16string name = SingleLine(UpToNul(recipient.name));
        // The address with a leading space, ready to follow a name. Without a name, substr(1)
        // drops the space below.
        const std::string address = " <" + HeaderValue(recipient.address) + ">";
        std::string entry;
        // Three forms: a bare <address>; an ASCII name as a quoted string; or a name converted to
        // the charset first, so a conversion error is reported before any encoding.
        if (name.empty()) {
            entry = address.substr(1);
        } else if (!NeedsEncoding(name)) {
            entry = QuotedString(ToAnsi(name)) + address;
        } else {
            // The whole name as one encoded word, unless that would be longer than a word
            // may be.
            std::string bytes;
            int rc = ConvertToCodePage(name, m_charset.CodePage(), bytes);
            if (rc != 0) {
                AddError(CMimeError::kEncodingFailed,
                         WithNumber("Fail encoding RcptName with charset(win32 error:%d)", rc));
                break;
            }
            std::string words = EncodedWord(bytes, m_charset.Name8());
            // The name is too long for one encoded word, so EncodeHeaderText encodes it again as
            // several words.
            if (words.size() > kMaxEncodedWordLength) {
                words.clear();
                EncodeHeaderText(name, m_charset, words, true);
            }
            entry = "\"" + words + "\"" + address;
        }
        // The entry's own line, with the comma that may follow it, within the line limit.
        const std::string lead = written > 0 ? "\t" : label;
        // The comma counts in the length check because a following entry puts one right after this
        // one. The first entry is measured with the label in front, and later ones with a tab.
        std::string own = lead + entry + ",";
        // If the entry cannot be folded and it has a name, it is rebuilt with that name wholly in
        // encoded words, which fold anywhere. A bare address gets no such retry.
        if (!FoldLongLines(own, lead.size()) && !name.empty()) {
            own = lead;
            AppendQuotedName(name, own, true);
            own += address + ",";
        }
        // If it is still too long, the error ends the list, and the entries already added are
        // written.
        if (!FoldLongLines(own, lead.size())) {
            // The label minus its trailing ": " names the header, for example "To" from "To: ".
            AddError(CMimeError::kLineTooLong,
                     WideFromUtf8(std::string("The ") + std::string(label, strlen(label) - 2) +
                                  " header cannot be folded into lines of 998 octets"));
            break;
        }
        // Drops the trial comma; the real separator is added only when a later entry follows.
        own.pop_back();
        if (written > 0) line += ",\r\n";
        // The first entry's label is already in line, so it is cut from own. Two To recipients
        // without names give "To: <a>," CR LF, tab, "<b>" CR LF.
        line += own.substr(written > 0 ? 0 : lead.size());
        ++written;
    }
    line += "\r\n";
    Out(line);
}

void CMimeComposer::WriteReplyTo() {
    // A ReplyTo property wins over Reply-To recipients. Without a name, it is written as a bare
    // <address>.
    if (Has(prop::kReplyTo)) {
        const std::string address = HeaderValue(Property(prop::kReplyTo));
        if (!Has(prop::kReplyToName)) {
            WriteFolded("Reply-To: <" + address + ">", "Reply-To");
            return;
        }
        std::string field;
        // Whether the name converted is not checked: the address is what matters here.
        if (NameField("Reply-To: ", Property(prop::kReplyToName), " <" + address + ">", field) != 0)
            field += "\" <" + address + ">";
        // After a failed name conversion, the partial field gets a closing quote and the address,
        // so the header still carries the address.
        WriteFolded(std::move(field), "Reply-To");
        return;
    }
    // Otherwise, the first kReplyTo recipient found leads to one Reply-To list of all such
    // recipients.
    for (const CMimeRecipient& r : *m_recipients)
        if (r.type == CMimeRecipient::kReplyTo) {
            WriteAddressList(CMimeRecipient::kReplyTo, "Reply-To: ");
            return;
        }
}

void CMimeComposer::WriteExtraHeaders() {
    // The caller gives the message identifier here; a second one would be a second identity.
    bool hasMessageId = false;
    // Headers are checked one by one in the caller's order. A bad one is reported and skipped, and
    // the rest are still written.
    for (const auto& [givenName, givenValue] : *m_extraHeaders) {
        const std::u16string_view name = UpToNul(givenName);
        const std::u16string_view value = UpToNul(givenValue);
        if (!IsHeaderName(name)) {
            AddError(CMimeError::kInvalidHeaderName,
                     Format(u"'%s' is not a valid header name", Printable(name)));
            continue;
        }
        // The first Message-ID passes. hasMessageId is set only after a header is written, so a
        // Message-ID rejected for its value does not block a later valid one.
        if (IsRefusedExtraHeader(name) || (hasMessageId && IsMessageIdHeader(name))) {
            AddError(CMimeError::kHeaderNotAllowed,
                     Format(u"'%s' is not allowed into the extension-headers", name));
            continue;
        }
        // Written as given, so a line break in it would start a header of the caller's own.
        if (value.find_first_of(u"\r\n") != std::u16string_view::npos) {
            AddError(CMimeError::kInvalidHeaderValue,
                     Format(u"The value of '%s' holds a line break", name));
            continue;
        }
        // Name and value go out unencoded, converted to the ANSI code page.
        std::string field = ToAnsi(name) + ": " + ToAnsi(value);
        // Folding is measured from the name plus its colon, as in WriteFolded.
        if (!FoldLongLines(field, name.size() + 1)) {
            AddError(CMimeError::kInvalidHeaderValue,
                     Format(u"The value of '%s' cannot be folded into lines of 998 octets", name));
            continue;
        }
        hasMessageId = hasMessageId || IsMessageIdHeader(name);
        Out(field + "\r\n");
    }
}

// ---- Structure and body ----

std::string CMimeComposer::MakeBoundary() {
    // Each call takes the next counter value, so the boundaries of nested blocks in one message
    // differ. A test environment makes them repeatable.
    return FormatBoundary(m_environment.nextBoundaryNumber(), m_environment.processId(),
                          m_environment.clock());
}

std::string CMimeComposer::CharsetLine(const char* type) const {
    // The label is m_charset's name after any fallback made in SetCharset.
    return std::string("Content-Type: ") + type + ";\r\n\tcharset=\"" + m_charset.Name8() +
           "\"\r\n";
}

// Any value other than base64 (0) or quoted-printable (1) labels the body 8bit, matching the same
// switch in EncodedBody.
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
    // The first matching case sets the structure. Attachments give multipart/mixed; otherwise HTML
    // with related items gives related; otherwise an alternative text gives alternative; otherwise
    // the single text part's headers are written right here.
    if (!m_attachments->empty()) {
        const char* type = "multipart/mixed";
        // A message/delivery-status attachment anywhere in the list turns mixed into a delivery
        // report, while the structure stays kMixed.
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
        // m_html is compared with 1, so any other value means plain text.
        m_structure = m_html == 1 ? kSingleHtml : kSinglePlain;
        Out(CharsetLine(m_html == 1 ? "text/html" : "text/plain") + TransferEncodingLine());
    }
    // The blank line ending the header block; the body follows.
    Out("\r\n");
}

void CMimeComposer::WriteBody() {
    switch (m_structure) {
        case kMixed:
            Out(kPreamble);
            // Inside mixed, plain text is one text part even when an alternative text is set. HTML
            // gets a related block when there are related items, and an alternative block
            // otherwise.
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
        // A single part has no boundary. HTML gets its cid references, and the encoded body
        // follows the headers written in WriteStructureHeader.
        default: {
            std::u16string body = Property(prop::kBodyText);
            if (m_structure == kSingleHtml) body = WithContentIds(std::move(body));
            Out(EncodedBody(std::move(body)) + "\r\n");
            return;
        }
    }
    // Closes the top boundary after the last part.
    Out("--" + m_boundary + "--\r\n\r\n");
}

void CMimeComposer::WriteAlternativeBlock(const std::string& enclosing) {
    // The block is nested when the top structure is not alternative itself; then a fresh boundary
    // is made and announced as one part of the enclosing block.
    const bool nested = m_structure != kAlternative;
    std::string boundary = enclosing;
    if (nested) {
        boundary = MakeBoundary();
        Out("--" + enclosing + "\r\nContent-Type: multipart/alternative;\r\n\tboundary=\"" +
            boundary + "\"\r\n\r\n");
    }
    // Plain text comes first and HTML last, since multipart/alternative readers prefer the last
    // part they can show.
    if (m_html == 1) {
        WriteTextPart(boundary, false, prop::kBodyTextAlter);
        WriteTextPart(boundary, true, prop::kBodyText);
    } else {
        WriteTextPart(boundary, false, prop::kBodyText);
        // For plain messages, the second part may carry caller-given header lines in place of a
        // text/plain header.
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
    // The related block holds the text first, as an alternative block, and then the related items
    // that the HTML refers to by cid.
    WriteAlternativeBlock(boundary);
    WriteRelatedParts(boundary);
    if (nested) Out("--" + boundary + "--\r\n\r\n");
}

void CMimeComposer::WriteTextPart(const std::string& boundary, bool html,
                                  std::u16string_view property) {
    std::u16string body = Property(property);
    if (html) body = WithContentIds(std::move(body));
    // Each part has the boundary line, its type with charset, its transfer encoding, a blank line,
    // and then the encoded body.
    Out("--" + boundary + "\r\n" + CharsetLine(html ? "text/html" : "text/plain") +
        TransferEncodingLine() + "\r\n" + EncodedBody(std::move(body)) + "\r\n");
}

// The transfer-encoding line follows the given headers directly, so they need to end in CR LF
// themselves.
void CMimeComposer::WriteGivenHeaderPart(const std::string& boundary, std::u16string_view headers,
                                         std::u16string_view property) {
    // The caller's complete header lines, written as they are.
    Out("--" + boundary + "\r\n" + ToAnsi(headers) + TransferEncodingLine() + "\r\n" +
        EncodedBody(Property(property)) + "\r\n");
}

std::string CMimeComposer::EncodedBody(std::u16string text) const {
    // PreBody and PostBody wrap every text body encoded here, including each alternative part.
    std::u16string whole = Property(prop::kPreBody) + text + Property(prop::kPostBody);
    // A body that is empty altogether stays empty: no padding and no line ends.
    if (whole.empty()) return {};
    std::string bytes;
    // A failed conversion falls back to ANSI bytes instead of stopping, and no error is recorded.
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
            // Example: with path "a.png" and id "x1", each "a.png" in the HTML becomes "cid:x1",
            // and the next search starts right after the inserted text.
            html.replace(at, path.size(), reference);
        }
    }
    return html;
}

// ---- Attachments and related items ----

void CMimeComposer::WriteAttachments(const std::string& boundary) {
    // Stops at the first part whose name cannot be encoded; a missing file does not stop the list.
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
    // With no given type, the part uses the type registered for the display name's extension, or
    // application/octet-stream.
    if (type.empty()) type = RegisteredTypeOf(displayName);
    std::string headers = "--" + boundary + "\r\nContent-Type: " + type + ";\r\n";
    const std::string extra = HeaderValue(item.extraParameter);
    if (!extra.empty()) headers += "\t" + extra + "\r\n";
    std::string name, fileName;
    // Both parameters carry the display name: name goes with Content-Type, and filename with
    // Content-Disposition.
    int rc = EncodeParameter("name", UpToNul(item.displayName), m_charset, name);
    if (rc == 0) rc = EncodeParameter("filename", UpToNul(item.displayName), m_charset, fileName);
    // On failure, the part's headers so far are written, and false ends the rest of this list.
    if (rc != 0) {
        Out(headers);
        const char* format = related
                                 ? "Fail encoding relate file name with charset(win32 error:%d)"
                                 : "Fail encoding attach file name with charset(win32 error:%d)";
        AddError(CMimeError::kEncodingFailed, WithNumber(format, rc));
        return false;
    }
    headers += name + "\r\n";
    // message/rfc822 is sent 8bit, and so is any item marked k8bit; everything else goes as
    // base64.
    const bool eightBit = mime::EqualIgnoringAsciiCase(WideFromUtf8(type), u"message/rfc822") ||
                          item.transferEncoding == CMimeAttachment::k8bit;
    headers +=
        eightBit ? "Content-Transfer-Encoding: 8bit\r\n" : "Content-Transfer-Encoding: base64\r\n";
    const std::string contentId = HeaderValue(item.contentId);
    if (!contentId.empty()) headers += "Content-ID: <" + contentId + ">\r\n";
    const std::string fileNameLine = fileName + "\r\n";
    // An attachment disposition carries filename. Inline carries it only outside a related block,
    // and any other disposition writes no Content-Disposition line.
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
    // Bytes in memory win over the source path.
    if (item.data != nullptr) {
        content.assign(item.data, item.size);
    } else {
        const std::u16string_view path = UpToNul(item.sourcePath);
        int rc = platform::ReadWholeFile(ToAnsi(path), content);
        // An empty file has no text to send as 8bit.
        if (rc != 0 || (eightBit && content.empty())) {
            // A read failure and an empty 8bit file are both reported as not found, and no content
            // is written, but the part's headers and closing CR LF still are.
            AddError(CMimeError::kFileNotFound, Format(u"%s - file not found", path));
            return;
        }
    }
    // 8bit content stops at its first NUL and gets CR LF line ends. Base64 takes all bytes, NUL
    // included.
    Out(eightBit ? ToCrLf(UpToNul(content)) : EncodeBase64Lines(content));
}
