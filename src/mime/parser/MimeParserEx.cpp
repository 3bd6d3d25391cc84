/*
 * Implements the parsing engine: a header block is read line by line into fields, each structured
 * field gets derived parameters, and body content is streamed to handler outputs part by part.
 * Parse reads the top header with ParseHeader, then either streams a single part or descends
 * through ReadMultipart, which alternates ReadHeaderBlock, FillPart and ReadContent and recurses
 * into nested multiparts with a stack of boundaries, innermost last. The bound counters (fields,
 * kept header bytes, parts) are reset only in ParseHeader, so every header block of one message
 * draws on the same budget, and m_stopped, once set, unwinds every level. m_line is the one line
 * buffer all readers share.
 */
#include "mime/parser/MimeParserEx.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

// Field-name characters BeginsField accepts; a blank before the colon, as in "From :", stops the
// name, so the line is no field.
bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '*' ||
           c == '.';
}

// An empty line ends a header block; a lone LF counts as well as CR LF.
bool IsEmptyLine(const char* line) {
    return line[0] == '\n' || (line[0] == '\r' && line[1] == '\n');
}

// False for a piece of a line cut by the line buffer, which has no LF at its end.
bool EndsWithLf(const char* line, size_t length) { return length > 0 && line[length - 1] == '\n'; }

// Strips only trailing CR and LF, so line ends between continuation lines stay in the value.
void TrimLineEnds(std::string& value) {
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

// Fields whose first line ReadHeaderBlock records as the content field position; names carry the
// colon and match in any letter case.
bool IsContentField(const std::string& name) {
    for (const char* n :
         {"Content-Type:", "Content-Transfer-Encoding:", "Content-Disposition:", "Content-ID:"})
        if (strcasecmp(name.c_str(), n) == 0) return true;
    return false;
}

// Splits "main; a=b; c=\"d;e\"" at the semicolons outside quotes.
std::vector<std::string> SplitParameters(const std::string& value) {
    std::vector<std::string> items;
    std::string current;
    bool quoted = false;
    for (char c : value) {
        // A quote toggles the state and is itself kept, so DeriveParameters can strip the pair
        // later; an unbalanced quote makes every later semicolon part of the last item.
        if (c == '"') quoted = !quoted;
        if (c == ';' && !quoted) {
            items.push_back(Trim(current));
            current.clear();
        } else {
            current += c;
        }
    }
    // The last item is pushed even when empty, so the result always has at least one item: ""
    // gives {""}, and "a;" gives {"a", ""}.
    items.push_back(Trim(current));
    return items;
}

}  // namespace

// Parameter names are stored lower case by DeriveParameters and matched here in any case; the
// first match wins, and keys such as "@type" are found the same way.
const std::string* CMimeHeaderField::FindParameter(const std::string& parameterName) const {
    for (const auto& [n, v] : parameters)
        if (strcasecmp(n.c_str(), parameterName.c_str()) == 0) return &v;
    return nullptr;
}

bool CMimeParserEx::BeginsField(const char* line, size_t& nameLength) {
    size_t i = 0;
    while (line[i] && IsNameChar(line[i])) ++i;
    // A line starting with a colon or a non-name character is no field; the line must be
    // NUL-terminated, since the scan stops only at a non-name character.
    if (i == 0 || line[i] != ':') return false;
    nameLength = i;
    return true;
}

void CMimeParserEx::DeriveParameters(CMimeHeaderField& field) {
    const bool type = strcasecmp(field.name.c_str(), "Content-Type:") == 0;
    const bool disposition = strcasecmp(field.name.c_str(), "Content-Disposition:") == 0;
    const bool encoding = strcasecmp(field.name.c_str(), "Content-Transfer-Encoding:") == 0;
    // Content-Transfer-Encoding gets only "@encode", e.g. " Base64\r\n" becomes "base64" (trimmed
    // and lower-cased); no parameters follow.
    if (encoding) {
        field.parameters.emplace_back("@encode", Lower(Trim(field.value)));
        return;
    }
    if (!type && !disposition) return;
    // SplitParameters always returns at least one item, so items[0] exists even for an empty
    // value.
    std::vector<std::string> items = SplitParameters(field.value);
    // Only the main value is lower-cased; parameter values keep their case.
    std::string main = Lower(items[0]);
    if (type) {
        // Trace for "Text/HTML; Charset=\"UTF-8\"": main is "text/html", giving @type "text",
        // @subtype "html" and then charset "UTF-8". Without a slash, substr(0, npos) takes the
        // whole main as the type and the subtype is empty.
        size_t slash = main.find('/');
        field.parameters.emplace_back("@type", Trim(main.substr(0, slash)));
        field.parameters.emplace_back(
            "@subtype", slash == std::string::npos ? std::string() : Trim(main.substr(slash + 1)));
    } else {
        // For Content-Disposition the whole main value, e.g. "attachment", is stored as @type.
        field.parameters.emplace_back("@type", main);
    }
    for (size_t i = 1; i < items.size(); ++i) {
        size_t eq = items[i].find('=');
        // Items without '=' are dropped; a name that is empty after trimming is dropped below.
        if (eq == std::string::npos) continue;
        std::string name = Lower(Trim(items[i].substr(0, eq)));
        std::string value = Trim(items[i].substr(eq + 1));
        // One surrounding pair of quotes is removed; anything inside is left as written.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (!name.empty()) field.parameters.emplace_back(name, value);
    }
}

// Called only from ParseHeader, so all header blocks read afterwards for the same message share
// these counters.
void CMimeParserEx::ResetBounds() {
    m_headerLines = 0;
    m_fieldCount = 0;
    m_headerBytes = 0;
    m_headerOverflow = false;
    m_stopped = false;
}

bool CMimeParserEx::Keep(std::string& target, const char* text, size_t length) {
    // Once overflowed, every later Keep fails, and a refused text is not counted, unlike in Count.
    if (m_headerOverflow || m_headerBytes + length > kMaxHeaderBytes) {
        m_headerOverflow = true;
        return false;
    }
    m_headerBytes += length;
    target.append(text, length);
    return true;
}

void CMimeParserEx::Count(size_t length) {
    // Counts the bytes even after the bound is passed; only the flag matters from then on.
    if (m_headerBytes + length > kMaxHeaderBytes) m_headerOverflow = true;
    m_headerBytes += length;
}

bool CMimeParserEx::PartsExhausted(const std::vector<CMimePart>& parts) {
    // parts includes the multipart containers pushed by Parse and ReadMultipart; a header overflow
    // anywhere in the message also stops further parts, and m_stopped stays set until ResetBounds.
    if (parts.size() >= kMaxParts || m_headerOverflow) m_stopped = true;
    return m_stopped;
}

void CMimeParserEx::ReadHeaderBlock(CMimeParserInput& input, CMimeFieldList& fields) {
    // Reset per block, so the position always refers to the block read last.
    m_contentFieldPosition = std::string::npos;
    CMimeHeaderField current;
    bool reading = false;
    // Closes the open field: trims its trailing line end, derives its parameters and appends it. A
    // field whose Keep failed already has reading false and is dropped by the first check.
    auto finish = [&] {
        if (!reading) return;
        reading = false;
        if (m_headerOverflow) return;  // a field cut by the bounds is not kept at all
        TrimLineEnds(current.value);
        DeriveParameters(current);
        fields.push_back(std::move(current));
        current = CMimeHeaderField();
    };
    // A line longer than the buffer arrives in pieces; only the first piece can begin a
    // field or end the block.
    bool midLine = false;
    for (;;) {
        size_t lineStart = input.GetPosition();
        // The end of the input ends the block as an empty line would; the open field is still
        // finished below.
        if (!input.ReadLine(m_line, sizeof(m_line))) break;
        // Counts each ReadLine call, so a long line read in pieces counts once per piece.
        ++m_headerLines;
        const size_t length = strlen(m_line);
        const bool piece = midLine;
        // Set for the next iteration: a line without LF continues in the next read.
        midLine = !EndsWithLf(m_line, length);
        if (piece) {
            // The rest of a long line belongs to the field it began, and counts toward the
            // bounds like its first piece, however long the line.
            if (reading)
                reading = Keep(current.value, m_line, length);
            else
                Count(length);
            continue;
        }
        // The empty line is consumed, so the input is left at the first content line.
        if (IsEmptyLine(m_line)) break;
        size_t nameLength = 0;
        if (BeginsField(m_line, nameLength)) {
            finish();
            // Beyond the bounds the block is read to its end, but nothing more is kept.
            if (++m_fieldCount > kMaxFields) m_headerOverflow = true;
            current = CMimeHeaderField();
            // The name is kept with its colon (nameLength + 1 bytes), e.g. "Subject:".
            reading = Keep(current.name, m_line, nameLength + 1);
            if (!reading) continue;
            // lineStart is the input offset of this field line, recorded only for the first
            // content field of the block.
            if (m_contentFieldPosition == std::string::npos && IsContentField(current.name))
                m_contentFieldPosition = lineStart;
            // Blanks and line ends right after the colon are skipped, so "Subject:\r\n" starts
            // with an empty value that continuation lines then extend; a tab is not skipped here.
            const char* value = m_line + nameLength + 1;
            while (*value == ' ' || *value == '\r' || *value == '\n') ++value;
            reading = Keep(current.value, value, strlen(value));
        } else if (reading && (m_line[0] == ' ' || m_line[0] == '\t')) {
            const char* rest = m_line;
            while (*rest == ' ' || *rest == '\t') ++rest;
            reading = Keep(current.value, rest, strlen(rest));
        } else {
            // Any other line is not kept, but its bytes count toward the bound.
            Count(length);
        }
    }
    // Finishes the last field when the input ends or the empty line comes; a line that is neither
    // field nor continuation does not close the open field, so a later continuation line still
    // joins it.
    finish();
}

void CMimeParserEx::FillPart(CMimePart& part) const {
    // Defaults apply when no Content-Type gives a non-empty type or subtype; with several
    // Content-Type fields the last non-empty values win.
    part.type = "text";
    part.subtype = "plain";
    for (const auto& field : part.fields) {
        if (strcasecmp(field.name.c_str(), "Content-Type:") == 0) {
            if (auto t = field.FindParameter("@type"); t && !t->empty()) part.type = *t;
            if (auto s = field.FindParameter("@subtype"); s && !s->empty()) part.subtype = *s;
            // The name parameter of Content-Type serves only while no file name is set, while
            // filename of Content-Disposition always overwrites, so the disposition name wins in
            // either field order.
            if (auto n = field.FindParameter("name"); n && part.fileName.empty())
                part.fileName = *n;
        } else if (strcasecmp(field.name.c_str(), "Content-Disposition:") == 0) {
            if (auto n = field.FindParameter("filename")) part.fileName = *n;
        }
    }
}

bool CMimeParserEx::ReadContent(CMimeParserInput& input, CMimeParserOutput* output,
                                const std::vector<std::string>& boundaries, CMimePart& part,
                                int& hitLevel) {
    // -1 tells the caller that no boundary line was hit, i.e. the input ended.
    hitLevel = -1;
    part.contentOffset = input.GetPosition();
    // The line end before a boundary line belongs to the boundary, so each line end is held
    // back until the next content line shows it is content.
    std::string heldLineEnd;
    bool midLine = false;
    for (;;) {
        size_t lineStart = input.GetPosition();
        // End of input counts as closed; contentLength then includes the last held line end, which
        // is never written to the output.
        if (!input.ReadLine(m_line, sizeof(m_line))) return true;
        size_t length = strlen(m_line);
        const bool piece = midLine;
        midLine = !EndsWithLf(m_line, length);
        // Only the start of a whole line can be a boundary line; the match is a prefix test over
        // the boundary's length, tried from the innermost level outwards, so a nested boundary is
        // found before an outer one.
        if (!piece && m_line[0] == '-' && m_line[1] == '-') {
            for (int level = static_cast<int>(boundaries.size()) - 1; level >= 0; --level) {
                const std::string& b = boundaries[level];
                if (strncmp(m_line + 2, b.c_str(), b.size()) != 0) continue;
                hitLevel = level;
                // Trace: content "hello\r\n--b\r\n" at offset 0: the first line writes "hello" and
                // holds "\r\n"; the boundary line starts at 7, so contentLength is 7 - 0 - 2 = 5
                // and the held CR LF is never written.
                part.contentLength = lineStart - part.contentOffset - heldLineEnd.size();
                const char* after = m_line + 2 + b.size();
                // The boundary followed directly by "--" is the closing one; anything else after
                // it makes an ordinary delimiter.
                return after[0] == '-' && after[1] == '-';
            }
        }
        size_t bodyLength = length;
        std::string lineEnd;
        // A piece without LF has no line end to hold; otherwise CR LF or a lone LF is cut off,
        // e.g. "\n" gives bodyLength 0.
        if (!midLine) {
            size_t cut = length >= 2 && m_line[length - 2] == '\r' ? 2 : 1;
            bodyLength = length - cut;
            lineEnd.assign(m_line + bodyLength, cut);
        }
        // With a null output (preamble, epilogue, skipped parts) content is still read and
        // measured, only not written.
        if (output) {
            // The previous line end is written only now that this line shows it was content.
            if (!heldLineEnd.empty()) output->Write(heldLineEnd.data(), heldLineEnd.size());
            output->Write(m_line, bodyLength);
        }
        heldLineEnd = lineEnd;
        // Grows as lines are read, so the length covers the content even when the input ends
        // without a boundary.
        part.contentLength = input.GetPosition() - part.contentOffset;
    }
}

void CMimeParserEx::ReadMultipart(CMimeParserInput& input, CMimeHandlerEx& handler,
                                  const CMimePart& parent, std::vector<std::string>& boundaries,
                                  std::vector<CMimePart>& parts) {
    // The preamble up to the first boundary line is not content of any part.
    CMimePart preamble;
    int level = -1;
    // The preamble's boundary hit decides whether any part follows: level must be this multipart's
    // own index and the boundary must not be the closing one.
    bool closed = ReadContent(input, nullptr, boundaries, preamble, level);
    const int own = static_cast<int>(boundaries.size()) - 1;
    // Each round begins right after a delimiter of this level; the loop ends at the closing
    // boundary, at a boundary of an outer level, at the end of the input, or at the parts bound.
    while (!closed && level == own && !PartsExhausted(parts)) {
        CMimePart part;
        part.depth = parent.depth + 1;
        ReadHeaderBlock(input, part.fields);
        FillPart(part);
        // The boundary comes from the first Content-Type field, while FillPart lets a later one
        // set the type.
        const CMimeHeaderField* type = nullptr;
        for (const auto& f : part.fields)
            if (strcasecmp(f.name.c_str(), "Content-Type:") == 0) {
                type = &f;
                break;
            }
        const std::string* boundary = type ? type->FindParameter("boundary") : nullptr;
        // Nesting stops at kMaxDepth boundaries on the stack; a deeper multipart is handed to the
        // handler as one ordinary part with its raw content.
        if (part.type == "multipart" && boundary && !boundary->empty() &&
            static_cast<int>(boundaries.size()) < kMaxDepth) {
            // The container is recorded before its children and gets no OnPartHeader call.
            parts.push_back(part);
            boundaries.push_back(*boundary);
            // The recursion returns after its closing boundary, or steps back over a boundary of
            // an outer level so the epilogue read below sees it at once.
            ReadMultipart(input, handler, part, boundaries, parts);
            boundaries.pop_back();
            // A stop inside unwinds every level without reading further.
            if (m_stopped) return;
            // The epilogue of the inner multipart runs to the next boundary of this one.
            CMimePart epilogue;
            closed = ReadContent(input, nullptr, boundaries, epilogue, level);
            continue;
        }
        // The handler sees the part's header; a null output means the content is read but dropped.
        std::unique_ptr<CMimeParserOutput> output = handler.OnPartHeader(part);
        closed = ReadContent(input, output.get(), boundaries, part, level);
        // OnPartEnd takes ownership of the output; the part record, with contentOffset and
        // contentLength set, is stored only after that.
        handler.OnPartEnd(part, std::move(output));
        parts.push_back(std::move(part));
    }
    // A closing boundary ends this level; the epilogue after it is read by the caller.
    if (m_stopped || (closed && level == own)) return;
    // A boundary of an outer level: step back so the outer level sees it.
    if (level >= 0 && level < own) input.StepBack();
}

bool CMimeParserEx::ParseHeader(CMimeParserInput& input, CMimeFieldList& topFields) {
    ResetBounds();
    // Clears earlier fields so a reused list holds only this message's top block.
    topFields.clear();
    ReadHeaderBlock(input, topFields);
    // Overflow here means the field or byte bound was passed in the top block; fields kept before
    // it remain in topFields.
    return !m_headerOverflow;
}

bool CMimeParserEx::Parse(CMimeParserInput& input, CMimeHandlerEx& handler,
                          CMimeFieldList& topFields, std::vector<CMimePart>& parts) {
    CMimePart message;
    // On failure the body is not read and parts stays as the caller passed it.
    if (!ParseHeader(input, message.fields)) {
        topFields = std::move(message.fields);
        return false;
    }
    // A copy, since message.fields is also stored in the part record below.
    topFields = message.fields;
    FillPart(message);
    const CMimeHeaderField* type = nullptr;
    for (const auto& f : message.fields)
        if (strcasecmp(f.name.c_str(), "Content-Type:") == 0) {
            type = &f;
            break;
        }
    const std::string* boundary = type ? type->FindParameter("boundary") : nullptr;
    // The top level needs no depth check, as the stack starts with one boundary; the message
    // itself becomes the first container record.
    if (message.type == "multipart" && boundary && !boundary->empty()) {
        parts.push_back(message);
        std::vector<std::string> boundaries{*boundary};
        ReadMultipart(input, handler, message, boundaries, parts);
        // True even when the parts bound stopped reading early.
        return true;
    }
    std::unique_ptr<CMimeParserOutput> output = handler.OnPartHeader(message);
    int level = -1;
    // A single-part message: with no boundaries the content runs to the end of the input.
    ReadContent(input, output.get(), {}, message, level);
    handler.OnPartEnd(message, std::move(output));
    parts.push_back(std::move(message));
    return true;
}
