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

    // Keeps at most 31 characters of the name and looks its code page up.
    void SetCharset(std::u16string_view name) { m_charset.Set(name); }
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
};
