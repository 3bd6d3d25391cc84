#include "securepdf/PdatReader.h"

#include <libxml/xmlreader.h>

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

    void StartElement(std::string_view name) {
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

    void Text(std::string_view text) {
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

    void Cdata(std::string_view text) {
        if (Current("bodytext")) m_job.bodyText = text;
        if (Current("bodyhtml")) m_job.bodyHtml = text;
        if (!m_inDocument) return;
        if (Current("cover")) m_document.coverHtml = text;
        if (Current("toc")) m_document.pageHtml.emplace_back(text);
    }

    void EndElement(std::string_view name) {
        if (NameIs(name, "tolist")) m_inTo = false;
        if (NameIs(name, "cclist")) m_inCc = false;
        if (NameIs(name, "bcclist")) m_inBcc = false;
        if (NameIs(name, "headers")) m_inHeaders = false;
        if (NameIs(name, "item")) AppendItem();
        if (NameIs(name, "pdfdoc")) m_job.documents.push_back(m_document);
    }

    void Finish() {
        for (std::string* body : {&m_job.bodyText, &m_job.bodyHtml})
            if (std::string_view(*body).substr(0, kUtf8Bom.size()) == kUtf8Bom)
                body->erase(0, kUtf8Bom.size());
    }

private:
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
};

int ReadFromFile(void* context, char* buffer, int length) {
    const long n = static_cast<platform::CInputFile*>(context)->Read(buffer, length);
    return n < 0 ? -1 : static_cast<int>(n);
}

int KeepFileOpen(void*) { return 0; }

void IgnoreError(void*, xmlErrorPtr) {}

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

std::string_view View(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

void ReadNodes(xmlTextReaderPtr reader, PdatBuilder& builder) {
    while (xmlTextReaderRead(reader) == 1) {
        switch (xmlTextReaderNodeType(reader)) {
            case XML_READER_TYPE_ELEMENT:
                builder.StartElement(View(xmlTextReaderConstName(reader)));
                break;
            case XML_READER_TYPE_END_ELEMENT:
                builder.EndElement(View(xmlTextReaderConstName(reader)));
                break;
            case XML_READER_TYPE_TEXT:
                builder.Text(View(xmlTextReaderConstValue(reader)));
                break;
            case XML_READER_TYPE_CDATA:
                builder.Cdata(View(xmlTextReaderConstValue(reader)));
                break;
            case XML_READER_TYPE_DOCUMENT_TYPE:
                // Document type declarations are not accepted: the reading ends here.
                return;
            default:
                break;
        }
    }
}

}  // namespace

bool ParsePDAT(CSecurePdfJob& job, CServiceLogs& logs) {
    RefuseExternalEntitiesOnce();
    platform::CInputFile file;
    if (int error = file.Open(job.path); error != 0) {
        char text[1024];
        std::snprintf(text, sizeof text, "Cannot read the xml file '%s' (%x).", job.path.c_str(),
                      static_cast<unsigned>(error));
        logs.SysErr().WriteText(kLogContext, text);
        return false;
    }
    // Neither XML_PARSE_NOENT (entity expansion) nor XML_PARSE_DTDLOAD is given.
    xmlTextReaderPtr reader =
        xmlReaderForIO(ReadFromFile, KeepFileOpen, &file, nullptr, nullptr,
                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!reader) {
        char text[64];
        std::snprintf(text, sizeof text, "Cannot create the xml reader(%x).",
                      static_cast<unsigned>(ENOMEM));
        logs.SysErr().WriteText(kLogContext, text);
        return false;
    }
    xmlTextReaderSetStructuredErrorHandler(reader, IgnoreError, nullptr);
    PdatBuilder builder(job);
    ReadNodes(reader, builder);
    xmlFreeTextReader(reader);
    builder.Finish();
    return true;
}
