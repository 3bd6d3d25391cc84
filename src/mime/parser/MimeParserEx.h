#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "mime/parser/MimeHandlerEx.h"
#include "mime/parser/MimeHeaderField.h"
#include "mime/parser/MimeParserInput.h"

// The parsing engine: reads header blocks line by line and the parts of the body,
// and tells the handler about every part.
class CMimeParserEx {
public:
    static constexpr size_t kLineBuffer = 4096;
    static constexpr int kMaxDepth = 16;  // nested multiparts deeper than this are content
    // Bounds far above real mail, so that a hostile message costs bounded memory and time:
    // header fields of one message (all its header blocks), bytes of their names and values
    // kept, and parts. A top-level header block beyond the first two is no header the
    // callers can trust; parts beyond the third are not read.
    static constexpr size_t kMaxFields = 10000;
    static constexpr size_t kMaxHeaderBytes = 1024 * 1024;
    static constexpr size_t kMaxParts = 1000;

    CMimeParserEx() = default;
    virtual ~CMimeParserEx() = default;

    // Reads the whole message from the input's current position; false when its top-level
    // header block is beyond the bounds (then nothing of the body is read).
    bool Parse(CMimeParserInput& input, CMimeHandlerEx& handler, CMimeFieldList& topFields,
               std::vector<CMimePart>& parts);
    // Reads the top-level header block alone; false when it is beyond the bounds.
    bool ParseHeader(CMimeParserInput& input, CMimeFieldList& topFields);

    // Reads one header block, ending after its empty line or at the end of the input. Fields
    // beyond the bounds are read but not kept (HeaderOverflowed() tells).
    void ReadHeaderBlock(CMimeParserInput& input, CMimeFieldList& fields);
    bool HeaderOverflowed() const { return m_headerOverflow; }

    size_t GetHeaderLinesRead() const { return m_headerLines; }
    // Offset of the first Content-Type/-Transfer-Encoding/-Disposition/-ID line of the
    // last header block, or npos.
    size_t GetContentFieldPosition() const { return m_contentFieldPosition; }

    // True when the line (NUL-terminated) starts with a field name directly followed by a colon;
    // nameLength then counts the name without the colon.
    static bool BeginsField(const char* line, size_t& nameLength);
    // Fills the type, subtype and parameters of structured fields.
    static void DeriveParameters(CMimeHeaderField& field);

private:
    void FillPart(CMimePart& part) const;
    // Reads content lines until a boundary line of this or an outer level; true when the
    // closing boundary of this level or the end of the input was reached.
    bool ReadContent(CMimeParserInput& input, CMimeParserOutput* output,
                     const std::vector<std::string>& boundaries, CMimePart& part, int& hitLevel);
    void ReadMultipart(CMimeParserInput& input, CMimeHandlerEx& handler, const CMimePart& parent,
                       std::vector<std::string>& boundaries, std::vector<CMimePart>& parts);

    void ResetBounds();
    // Keeps text of a field within the header bytes bound; false (and nothing kept) beyond it.
    bool Keep(std::string& target, const char* text, size_t length);
    // Counts bytes of the header that are not kept toward its bound.
    void Count(size_t length);
    bool PartsExhausted(const std::vector<CMimePart>& parts);

    size_t m_headerLines = 0;
    size_t m_fieldCount = 0;
    size_t m_headerBytes = 0;
    bool m_headerOverflow = false;
    bool m_stopped = false;  // the part bound was reached: nothing more is read
    size_t m_contentFieldPosition = std::string::npos;
    char m_line[kLineBuffer];
};
