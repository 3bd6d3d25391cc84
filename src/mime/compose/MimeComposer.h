#pragma once
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/charset/Charset.h"
#include "mime/compose/MimeEntries.h"
#include "mime/compose/MimeInput.h"
#include "mime/compose/MimeOutput.h"

// What the composer takes from its surroundings; tests replace them to compose the same
// message twice and compare bytes.
struct CMimeComposeEnvironment {
    std::function<std::time_t()> clock;       // seconds since 1970: Date and boundaries
    std::function<int()> processId;           // in boundaries
    std::function<int()> nextBoundaryNumber;  // the process-wide counter
    static CMimeComposeEnvironment System();
};

// A header the composer writes itself, or one that would change what the message is or how
// it is read (MIME-Version, Content-*): never taken as an extra header.
bool IsRefusedExtraHeader(std::u16string_view name);

// Builds a complete message (headers, MIME structure, encoded bodies and attachments) from
// a description and writes it into an output. It never throws for bad input: every problem
// becomes an entry of the caller's error list, and the message is usable only when that
// list stays empty. A composer is filled, composed once and discarded.
class CMimeComposer {
public:
    enum Structure {
        kMixed = 0,
        kRelated = 1,
        kAlternative = 2,
        kSingleHtml = 3,
        kSinglePlain = 4,
    };
    static constexpr int kDefaultRecipientLimit = 1000;

    // Charset "iso-8859-1", plain text, recipient limit 1,000, base64 bodies.
    CMimeComposer();
    CMimeComposer(const CMimeComposer&) = delete;
    CMimeComposer& operator=(const CMimeComposer&) = delete;

    // Keeps at most 31 characters of the name and looks its code page up. A name this system
    // cannot convert (not in the table, or without a converter) gives UTF-8 instead, labelled
    // "utf-8", with a warning; text that cannot be a charset name at all also gives UTF-8 and
    // makes Compose fail (error 8).
    void SetCharset(std::u16string_view name);
    // The composer keeps references; the caller owns all of them until Compose returns.
    void SetInputs(const std::vector<CMimeRecipient>& recipients, const CMimeInput& properties,
                   const std::vector<CMimeAttachment>& attachments,
                   const std::vector<CMimeAttachment>& relatedItems,
                   const CMimeHeaderList& extraHeaders, CMimeOutput& output,
                   std::vector<CMimeError>& errors);
    // 1: BodyText is HTML; 0: plain text.
    void SetHtml(int html) { m_html = html; }
    // 0 base64, 1 quoted-printable, 2 (and any other value) 8bit.
    void SetBodyEncoding(int encoding) { m_bodyEncoding = encoding; }
    // Greatest index of an address listed in one To:, Cc: or Reply-To: header.
    void SetRecipientLimit(int limit) { m_recipientLimit = limit; }
    void SetEnvironment(CMimeComposeEnvironment environment) {
        m_environment = std::move(environment);
    }

    // Writes the header block, the structure header and the body. True when no error was
    // recorded (the list may hold the caller's own entries from before); false also when
    // no inputs were set.
    bool Compose();

    const mime::CMimeCharset& Charset() const { return m_charset; }
    // What the caller may want to log although the message is good, such as a charset
    // replaced by UTF-8.
    const std::vector<std::string>& Warnings() const { return m_warnings; }
    int GetStructure() const { return m_structure; }
    const std::string& Boundary() const { return m_boundary; }

private:
    // Header block; each step returns false where an error ends the block.
    void WriteHeaderBlock();
    void WriteDate();
    bool WriteFrom();
    bool WriteSubject();
    bool WriteRecipients();
    void WriteAddressList(int type, const char* label);
    void WriteReplyTo();
    void WriteExtraHeaders();
    // Appends the display name as a quoted string: ASCII with " and \ escaped, or encoded
    // words (all of it with encodeAll). 0 or the errno value of a failed conversion.
    int AppendQuotedName(std::u16string_view name, std::string& field, bool encodeAll) const;
    // label, the quoted name, suffix: long lines folded, or the name encoded when they
    // cannot be. 0 or the errno value of a failed conversion (field then holds what was made).
    int NameField(const std::string& label, std::u16string_view name, const std::string& suffix,
                  std::string& field) const;
    // Writes the field and its CR LF, lines of more than 998 octets folded; error 11 and
    // nothing written when they cannot be.
    void WriteFolded(std::string field, const char* headerName);

    void WriteStructureHeader();
    void WriteBody();
    void WriteAlternativeBlock(const std::string& enclosing);
    void WriteRelatedBlock(const std::string& enclosing);
    void WriteTextPart(const std::string& boundary, bool html, std::u16string_view property);
    void WriteGivenHeaderPart(const std::string& boundary, std::u16string_view headers,
                              std::u16string_view property);
    void WriteAttachments(const std::string& boundary);
    void WriteRelatedParts(const std::string& boundary);
    // False when the display name cannot be encoded, which ends the list of parts.
    bool WriteAttachmentPart(const CMimeAttachment& item, const std::string& boundary,
                             bool related);
    void WriteAttachmentContent(const CMimeAttachment& item, bool eightBit);

    std::string EncodedBody(std::u16string text) const;
    std::u16string WithContentIds(std::u16string html) const;
    std::u16string Property(std::u16string_view name) const;
    bool Has(std::u16string_view name) const { return m_properties->Has(name); }
    std::string MakeBoundary();
    std::string CharsetLine(const char* type) const;
    std::string TransferEncodingLine() const;
    void Out(const std::string& text) { m_output->Write(text.c_str()); }
    void AddError(int code, std::u16string message);

    mime::CMimeCharset m_charset;
    const std::vector<CMimeRecipient>* m_recipients = nullptr;
    const std::vector<CMimeAttachment>* m_attachments = nullptr;
    const std::vector<CMimeAttachment>* m_relatedItems = nullptr;
    const CMimeInput* m_properties = nullptr;
    const CMimeHeaderList* m_extraHeaders = nullptr;
    CMimeOutput* m_output = nullptr;
    std::vector<CMimeError>* m_errors = nullptr;
    int m_html = 0;
    int m_bodyEncoding = 0;
    int m_structure = kSinglePlain;
    int m_recipientLimit = kDefaultRecipientLimit;
    std::string m_boundary;
    CMimeComposeEnvironment m_environment;
    bool m_recordedError = false;
    std::u16string m_charsetError;  // recorded by Compose
    std::vector<std::string> m_warnings;
};
