#include "securepdf/PdatReader.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "log/ServiceLogs.h"
#include "platform/Guid.h"
#include "platform/InputFile.h"

namespace {

constexpr const char* kLogContext = "CSecurePdfMail::ParsePDAT";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool NameIs(std::string_view name, std::string_view wanted) {
    if (name.size() != wanted.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != wanted[i]) return false;
    }
    return true;
}

// An identifier as the file gives it, braces anywhere dropped; empty when the rest is no GUID.
std::string GuidField(std::string_view text) {
    std::string stripped;
    for (char c : text)
        if (c != '{' && c != '}') stripped += c;
    return platform::IsGuidText(stripped) ? stripped : std::string();
}

// The reader's state between nodes: the last start tag, the flags of the enclosing lists,
// and the item and document being filled.
class PdatBuilder {
public:
    explicit PdatBuilder(CSecurePdfJob& job) : m_job(job) {}

    void StartElement(std::string_view name, bool empty) {
        Flush();
        if (!empty) ++m_depth;
        if (empty && m_depth == 0) m_rootClosed = true;
        m_current = name;
        if (NameIs(name, "tolist")) m_inTo = true;
        if (NameIs(name, "cclist")) m_inCc = true;
        if (NameIs(name, "bcclist")) m_inBcc = true;
        if (NameIs(name, "headers")) m_inHeaders = true;
        if (NameIs(name, "pdfdoc")) {
            m_inDocument = true;
            // A document never inherits the pages or passwords of the one before it.
            m_document = CPdfDocument();
        }
    }

    // The parser may hand a long text or section over in pieces: they are joined and
    // taken at the next tag, so a page is never split in two.
    void Text(std::string_view text, bool cdata) {
        if (m_hasPending && m_pendingIsCdata != cdata) Flush();
        m_pending.append(text);
        m_pendingIsCdata = cdata;
        m_hasPending = true;
    }

    void Flush() {
        if (!m_hasPending) return;
        std::string text = std::move(m_pending);
        m_pending.clear();
        m_hasPending = false;
        if (m_pendingIsCdata)
            Cdata(std::move(text));
        else
            PlainText(text);
    }

    void EndElement(std::string_view name) {
        Flush();
        // Text after an end tag belongs to no field.
        m_current.clear();
        if (m_depth > 0 && --m_depth == 0) m_rootClosed = true;
        if (NameIs(name, "tolist")) m_inTo = false;
        if (NameIs(name, "cclist")) m_inCc = false;
        if (NameIs(name, "bcclist")) m_inBcc = false;
        if (NameIs(name, "headers")) m_inHeaders = false;
        if (NameIs(name, "item")) AppendItem();
        if (NameIs(name, "pdfdoc")) m_job.documents.push_back(m_document);
    }

    // The root element has ended: the file was read to its end.
    bool RootClosed() const { return m_rootClosed; }

    void Finish() {
        for (std::string* body : {&m_job.bodyText, &m_job.bodyHtml})
            if (std::string_view(*body).substr(0, kUtf8Bom.size()) == kUtf8Bom)
                body->erase(0, kUtf8Bom.size());
    }

private:
    void PlainText(std::string_view text) {
        // Blanks between tags are layout, not values.
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
        SetJobText(text);
        if (m_inTo || m_inCc || m_inBcc) {
            if (Current("address")) m_item.address = text;
            if (Current("name")) m_item.name = text;
        }
        if (m_inHeaders) {
            if (Current("name")) m_item.name = text;
            if (Current("value")) m_value = text;
        }
        if (m_inDocument) SetDocumentText(text);
    }

    void Cdata(std::string&& text) {
        if (Current("bodytext")) m_job.bodyText = std::move(text);
        if (Current("bodyhtml")) m_job.bodyHtml = std::move(text);
        if (!m_inDocument) return;
        if (Current("cover")) m_document.coverHtml = std::move(text);
        if (Current("toc")) m_document.pageHtml.push_back(std::move(text));
    }

    bool Current(std::string_view wanted) const { return NameIs(m_current, wanted); }

    void SetJobText(std::string_view text) {
        if (Current("id")) m_job.id = GuidField(text);
        if (Current("campaignid")) m_job.campaignId = GuidField(text);
        const std::pair<const char*, std::string*> fields[] = {
            {"traceurl", &m_job.traceUrl}, {"fromaddress", &m_job.fromAddress},
            {"fromname", &m_job.fromName}, {"charset", &m_job.charset},
            {"encoding", &m_job.encoding}, {"priority", &m_job.priority},
            {"replyto", &m_job.replyTo},   {"subject", &m_job.subject}};
        for (const auto& [name, field] : fields)
            if (Current(name)) *field = text;
    }

    void SetDocumentText(std::string_view text) {
        CPdfDocument& d = m_document;
        const std::pair<const char*, std::string*> fields[] = {{"filename", &d.fileName},
                                                               {"pagesize", &d.pageSize},
                                                               {"pagewidth", &d.pageWidth},
                                                               {"pageheight", &d.pageHeight},
                                                               {"marginbottom", &d.marginBottom},
                                                               {"marginleft", &d.marginLeft},
                                                               {"marginright", &d.marginRight},
                                                               {"margintop", &d.marginTop},
                                                               {"title", &d.title},
                                                               {"orientation", &d.orientation},
                                                               {"ownerpassword", &d.ownerPassword},
                                                               {"userpassword", &d.userPassword},
                                                               {"enckey", &d.encKey}};
        for (const auto& [name, field] : fields)
            if (Current(name)) *field = text;
        if (Current("outline")) d.outline = NameIs(text, "true");
    }

    void AppendItem() {
        if (m_inTo)
            m_job.to.push_back(m_item);
        else if (m_inCc)
            m_job.cc.push_back(m_item);
        else if (m_inBcc)
            m_job.bcc.push_back(m_item);
        else if (m_inHeaders)
            m_job.headers.emplace_back(m_item.name, m_value);
    }

    CSecurePdfJob& m_job;
    std::string m_current;
    bool m_inTo = false, m_inCc = false, m_inBcc = false, m_inHeaders = false;
    bool m_inDocument = false;
    CPdatAddress m_item;  // address and name; a header item's name too
    std::string m_value;
    CPdfDocument m_document;
    std::string m_pending;
    bool m_pendingIsCdata = false, m_hasPending = false;
    int m_depth = 0;
    bool m_rootClosed = false;
};

// The file as the reader takes it: counted against the size limit, and its prolog watched so
// that a document type declaration is refused before the parser ever sees it.
class JobInput {
public:
    JobInput(platform::CInputFile& file, uint64_t maxBytes) : m_file(file), m_maxBytes(maxBytes) {}

    int Read(char* buffer, int length) {
        const long n = m_file.Read(buffer, static_cast<size_t>(length));
        if (n < 0) return -1;
        if (n == 0) m_ended = true;
        m_total += static_cast<uint64_t>(n);
        if (m_total > m_maxBytes) {
            m_tooLarge = true;
            return -1;
        }
        for (long i = 0; i < n && !m_prologDone; ++i) WatchProlog(buffer[i]);
        return m_documentType ? -1 : static_cast<int>(n);
    }

    bool TooLarge() const { return m_tooLarge; }
    bool DocumentType() const { return m_documentType; }
    bool Ended() const { return m_ended; }
    uint64_t Total() const { return m_total; }

private:
    enum class Prolog { kOutside, kOpen, kOpenBang, kInstruction, kComment };

    // Before the root element only declarations, instructions, comments and blanks may
    // stand; "<!" not opening a comment there is a document type declaration.
    void WatchProlog(char c) {
        switch (m_prolog) {
            case Prolog::kOutside:
                if (c == '<') m_prolog = Prolog::kOpen;
                break;
            case Prolog::kOpen:
                if (c == '?')
                    m_prolog = Prolog::kInstruction;
                else if (c == '!')
                    m_prolog = Prolog::kOpenBang;
                else
                    m_prologDone = true;
                break;
            case Prolog::kOpenBang:
                if (c == '-') {
                    m_prolog = Prolog::kComment;
                } else {
                    m_documentType = true;
                    m_prologDone = true;
                }
                break;
            case Prolog::kInstruction:
                if (c == '>' && m_last == '?') m_prolog = Prolog::kOutside;
                break;
            case Prolog::kComment:
                if (c == '>' && m_last == '-' && m_beforeLast == '-') m_prolog = Prolog::kOutside;
                break;
        }
        m_beforeLast = m_last;
        m_last = c;
    }

    platform::CInputFile& m_file;
    uint64_t m_maxBytes;
    uint64_t m_total = 0;
    bool m_tooLarge = false;
    bool m_ended = false;
    bool m_documentType = false;
    bool m_prologDone = false;
    Prolog m_prolog = Prolog::kOutside;
    char m_last = 0, m_beforeLast = 0;
};

// The parser's state for its callbacks: the job being built and the first error.
struct SaxContext {
    explicit SaxContext(PdatBuilder& jobBuilder) : builder(jobBuilder) {}
    PdatBuilder& builder;
    xmlParserCtxtPtr parser = nullptr;
    bool documentType = false;
    bool errorSeen = false;
    int code = 0;
    int line = 0;
    long consumed = 0;  // bytes the parser had taken at the first error
    std::string message;
};

SaxContext& ContextOf(void* context) { return *static_cast<SaxContext*>(context); }

std::string_view View(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// The name as written: a prefixed name keeps its prefix, and so matches no job element.
std::string QualifiedName(const xmlChar* localName, const xmlChar* prefix) {
    return prefix ? std::string(View(prefix)) + ":" + std::string(View(localName))
                  : std::string(View(localName));
}

void OnStartElement(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar*,
                    int, const xmlChar**, int, int, const xmlChar**) {
    ContextOf(context).builder.StartElement(QualifiedName(localName, prefix), false);
}

void OnEndElement(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar*) {
    ContextOf(context).builder.EndElement(QualifiedName(localName, prefix));
}

void OnCharacters(void* context, const xmlChar* text, int length) {
    ContextOf(context).builder.Text(
        std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length)), false);
}

void OnCdata(void* context, const xmlChar* text, int length) {
    ContextOf(context).builder.Text(
        std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length)), true);
}

// A document type declaration the prolog watch did not see (another encoding): refused too.
void OnDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    SaxContext& sax = ContextOf(context);
    sax.documentType = true;
    xmlStopParser(sax.parser);
}

void KeepFirstError(void* context, xmlErrorPtr error) {
    SaxContext& sax = ContextOf(context);
    if (sax.errorSeen || !error || sax.documentType) return;
    sax.errorSeen = true;
    sax.code = error->code;
    sax.line = error->line;
    sax.consumed = sax.parser ? xmlByteConsumed(sax.parser) : 0;
    sax.message = error->message ? error->message : "";
    while (!sax.message.empty() && (sax.message.back() == '\n' || sax.message.back() == '\r'))
        sax.message.pop_back();
}

// Only the callbacks below: the parser builds no tree (whose joining of a long text's
// pieces grows with the square of its length), and resolves no entity but the predefined.
xmlSAXHandler JobHandler() {
    xmlSAXHandler handler{};
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = OnStartElement;
    handler.endElementNs = OnEndElement;
    handler.characters = OnCharacters;
    handler.ignorableWhitespace = OnCharacters;
    handler.cdataBlock = OnCdata;
    handler.internalSubset = OnDocumentType;
    handler.serror = KeepFirstError;
    return handler;
}

// Job files come from clients: nothing they name outside themselves is ever loaded.
xmlParserInputPtr RefuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) {
    return nullptr;
}

void RefuseExternalEntitiesOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(RefuseExternalEntity);
    });
}

// Feeds the file to the parser; true when it was read to its end without an error.
bool ParseAll(xmlParserCtxtPtr parser, JobInput& input, SaxContext& sax) {
    constexpr int kChunk = 65536;
    std::string buffer(kChunk, '\0');
    for (;;) {
        const int n = input.Read(buffer.data(), kChunk);
        if (n < 0) return false;
        const int failed = xmlParseChunk(parser, n > 0 ? buffer.data() : nullptr, n, n == 0);
        if (failed != 0 || sax.errorSeen || sax.documentType) return false;
        if (n == 0) return true;
    }
}

// The parser's errors at the end of the input when the file stops inside the document: the
// end arrives while the root element is open ("extra content" reported at the end), or
// inside a tag, a section or the declaration.
bool IsEndOfInputError(const SaxContext& error, uint64_t fileBytes) {
    if (error.code == XML_ERR_DOCUMENT_END) return true;
    // No start tag at all: an empty file broke off; anything else is no XML.
    if (error.code == XML_ERR_DOCUMENT_EMPTY) return fileBytes == 0;
    const bool atEnd = error.consumed >= 0 && static_cast<uint64_t>(error.consumed) >= fileBytes;
    return atEnd &&
           (error.code == XML_ERR_GT_REQUIRED || error.code == XML_ERR_TAG_NOT_FINISHED ||
            error.code == XML_ERR_LTSLASH_REQUIRED || error.code == XML_ERR_CDATA_NOT_FINISHED);
}

PdatReadResult Failed(PdatReadError error, std::string reason) {
    return {error, std::move(reason)};
}

PdatReadResult Judge(bool readToEnd, const JobInput& input, const PdatBuilder& builder,
                     const SaxContext& error, uint64_t maxBytes) {
    if (input.TooLarge())
        return Failed(PdatReadError::kTooLarge, "the file is larger than the job size limit of " +
                                                    std::to_string(maxBytes) + " bytes");
    if (error.documentType || input.DocumentType())
        return Failed(PdatReadError::kDocumentType,
                      "the file has a document type declaration, which is not accepted");
    if (readToEnd && builder.RootClosed()) return {};
    if (!error.errorSeen ||
        (!builder.RootClosed() && input.Ended() && IsEndOfInputError(error, input.Total())))
        return Failed(PdatReadError::kBrokenOff, "the file breaks off before its end");
    return Failed(PdatReadError::kMalformed,
                  "malformed XML at line " + std::to_string(error.line) + ": " + error.message);
}

}  // namespace

PdatReadResult ParsePDAT(CSecurePdfJob& job, CServiceLogs& logs, uint64_t maxBytes) {
    RefuseExternalEntitiesOnce();
    platform::CInputFile file;
    if (int error = file.Open(job.path); error != 0) {
        char text[1024];
        std::snprintf(text, sizeof text, "Cannot read the xml file '%s' (%x).", job.path.c_str(),
                      static_cast<unsigned>(error));
        logs.SysErr().WriteText(kLogContext, text);
        return Failed(PdatReadError::kCannotOpen, "the file cannot be read");
    }
    JobInput input(file, maxBytes);
    PdatBuilder builder(job);
    SaxContext sax(builder);
    xmlSAXHandler handler = JobHandler();
    xmlParserCtxtPtr parser = xmlCreatePushParserCtxt(&handler, &sax, nullptr, 0, nullptr);
    if (!parser) {
        char text[64];
        std::snprintf(text, sizeof text, "Cannot create the xml reader(%x).",
                      static_cast<unsigned>(ENOMEM));
        logs.SysErr().WriteText(kLogContext, text);
        return Failed(PdatReadError::kCannotOpen, "the xml reader cannot be created");
    }
    sax.parser = parser;
    // Neither XML_PARSE_NOENT (entity expansion) nor XML_PARSE_DTDLOAD is given. Without
    // XML_PARSE_HUGE the parser gives up on a text over ten million bytes; the job size
    // limit is the bound here.
    xmlCtxtUseOptions(parser,
                      XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const bool readToEnd = ParseAll(parser, input, sax);
    if (parser->myDoc) xmlFreeDoc(parser->myDoc);
    xmlFreeParserCtxt(parser);
    builder.Flush();
    builder.Finish();
    return Judge(readToEnd, input, builder, sax, maxBytes);
}
