/*
 * Implements the caller-facing parser: CMemInput feeds lines of an in-memory text to the engine,
 * and CEvent routes each part either to an in-memory CTextOutput (the first non-attachment text
 * part) or to a CFileOutput in the output folder. Parse and ParseHeader reset the result before
 * running the engine. FormatDate builds a header date-time from a local calendar time.
 */
#include "mime/parser/MsgParserEx.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <filesystem>

bool CMsgParserEx::CMemInput::ReadLine(char* buffer, size_t size) {
    // Also false when the buffer cannot hold one byte, an LF and the NUL.
    if (*m_current == '\0' || size < 3) return false;
    // Remembered so StepBack re-reads this whole line or piece.
    m_lineStart = m_current;
    size_t n = 0;
    // Trace with size 4096: a 5000-byte line first yields a 4094-byte piece without LF; a
    // 4094-byte line with its LF is copied whole as 4095 bytes plus the NUL.
    const size_t limit = size - 2;
    while (n < limit && m_current[n] != '\0' && m_current[n] != '\n') ++n;
    if (m_current[n] == '\n') ++n;  // the line end fits: at most size - 1 bytes
    memcpy(buffer, m_current, n);
    buffer[n] = '\0';
    m_current += n;
    return true;
}

void CMsgParserEx::CMemInput::SetPosition(size_t position) {
    // Never beyond the terminating NUL.
    size_t end = strlen(m_start);
    m_current = m_start + std::min(position, end);
    // StepBack after SetPosition stays at the new position.
    m_lineStart = m_current;
}

CMsgParserEx::CFileOutput::CFileOutput(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p(path);
    // Directory creation errors are ignored; a failed fopen leaves m_file null, so IsOpen is false
    // and Write does nothing.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    m_file = fopen(path.c_str(), "wb");
}

CMsgParserEx::CFileOutput::~CFileOutput() {
    if (m_file) fclose(m_file);
}

void CMsgParserEx::CFileOutput::Write(const char* data, size_t length) {
    if (m_file) fwrite(data, 1, length, m_file);
}

std::string CMsgParserEx::CEvent::AttachmentName(const CMimePart& part) {
    // Shared by every instance and never reset, so unnamed parts are numbered "1.no", "2.no", ...
    // across all parses.
    static std::atomic<int> runningNumber{0};
    if (!part.fileName.empty()) return part.fileName;
    if (part.type == "message") {
        if (part.subtype == "rfc822") {
            // m_messageCount lives in the CEvent made per Parse call: message.eml, then
            // message[1].eml, message[2].eml.
            int n = m_messageCount++;
            return n == 0 ? "message.eml" : "message[" + std::to_string(n) + "].eml";
        }
        if (part.subtype == "delivery-status") return "delivery_status.dat";
        return "message.dat";
    }
    for (const auto& f : part.fields)
        if (strcasecmp(f.name.c_str(), "Content-ID:") == 0 && !f.value.empty()) {
            std::string id = f.value;
            if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
                id = id.substr(1, id.size() - 2);
            return id + ".cid";
        }
    return std::to_string(++runningNumber) + ".no";
}

std::string CMsgParserEx::CEvent::UniquePath(const std::string& name) const {
    // Only the last path component of a name from the message is used.
    std::string safe = std::filesystem::path(name).filename().string();
    // E.g. "../../x.txt" gives "x.txt", and a name ending in a slash gives an empty file name,
    // replaced by "attachment.dat".
    if (safe.empty() || safe == "." || safe == "..") safe = "attachment.dat";
    std::filesystem::path path = std::filesystem::path(m_result.outputFolder) / safe;
    std::error_code ec;
    std::string stem = path.stem().string(), ext = path.extension().string();
    // If "report.pdf" exists, "report_(1).pdf" is tried next, and so on; an error from exists
    // counts as not existing, and after "_(9999)" that name is returned whether it exists or not.
    for (int i = 1; std::filesystem::exists(path, ec) && i < 10000; ++i)
        path = std::filesystem::path(m_result.outputFolder) /
               (stem + "_(" + std::to_string(i) + ")" + ext);
    return path.string();
}

std::unique_ptr<CMimeParserOutput> CMsgParserEx::CEvent::OnPartHeader(const CMimePart& part) {
    // A part is an attachment when it has a file name or a Content-Disposition of type attachment;
    // parts without a Content-Type count as text.
    bool attachment = !part.fileName.empty();
    for (const auto& f : part.fields)
        if (strcasecmp(f.name.c_str(), "Content-Disposition:") == 0)
            if (auto t = f.FindParameter("@type"); t && *t == "attachment") attachment = true;
    if (!attachment && part.type == "text") {
        // Only the first non-attachment text part becomes the message text; later ones are read
        // but dropped.
        if (m_result.hasMessageText) return nullptr;
        m_result.hasMessageText = true;
        auto output = std::make_unique<CTextOutput>(m_result.messageText);
        output->SetText(true);
        return output;
    }
    // Without an output folder attachments are skipped.
    if (m_result.outputFolder.empty()) return nullptr;
    // AttachmentName runs before the open check, so a failed open still uses up a running number
    // or message count.
    auto output = std::make_unique<CFileOutput>(UniquePath(AttachmentName(part)));
    if (!output->IsOpen()) return nullptr;
    return output;
}

bool CMsgParserEx::Parse(const char* text) {
    // The output folder is kept across calls; the rest of the result is reset.
    m_result.fields.clear();
    m_result.parts.clear();
    m_result.messageText.clear();
    m_result.hasMessageText = false;
    CMemInput input(text);
    // A fresh handler per call restarts the message.eml numbering.
    CEvent handler(m_result);
    return m_engine.Parse(input, handler, m_result.fields, m_result.parts);
}

bool CMsgParserEx::ParseHeader(const char* text) {
    m_result.fields.clear();
    m_result.parts.clear();
    m_result.messageText.clear();
    m_result.hasMessageText = false;
    CMemInput input(text);
    // No handler runs: parts stays empty and messageText unset.
    return m_engine.ParseHeader(input, m_result.fields);
}

// The name must include the colon, e.g. "Subject:".
const CMimeHeaderField* CMsgParserEx::FindField(const std::string& name) const {
    for (const auto& field : m_result.fields)
        if (strcasecmp(field.name.c_str(), name.c_str()) == 0) return &field;
    return nullptr;
}

std::string CMsgParserEx::FormatDate(const platform::LocalTime& time) {
    static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The zone is the offset the local zone has at that very time (daylight saving included).
    const long bias = -platform::UtcOffsetMinutes(time);  // UTC = local time + bias
    // Trace: an offset of +540 minutes gives bias -540, sign '+' and "+0900"; an offset of -300
    // gives "-0500"; zero gives "+0000".
    const char sign = bias > 0 ? '-' : '+';
    const long zone = bias > 0 ? bias : -bias;
    char buffer[64];
    // The day index is folded into 0..6, so -1 gives "SAT"; a month outside 1..12 prints "Jan".
    snprintf(buffer, sizeof(buffer), "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
             kDays[(time.dayOfWeek % 7 + 7) % 7], time.day,
             kMonths[time.month >= 1 && time.month <= 12 ? time.month - 1 : 0], time.year,
             time.hour, time.minute, time.second, sign, zone / 60, zone % 60);
    return buffer;
}
