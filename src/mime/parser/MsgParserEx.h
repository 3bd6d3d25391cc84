#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mime/parser/MimeHandlerEx.h"
#include "mime/parser/MimeHeaderField.h"
#include "mime/parser/MimeParserEx.h"
#include "mime/parser/MimeParserInput.h"
#include "mime/parser/MimeParserOutput.h"
#include "platform/LocalTime.h"

// The message parser that callers use: parses a received message held in memory and
// answers questions about its top-level header fields.
class CMsgParserEx {
public:
    // Reads a NUL-terminated text in memory.
    class CMemInput : public CMimeParserInput {
    public:
        explicit CMemInput(const char* text) : m_start(text), m_current(text), m_lineStart(text) {}
        // Copies up to and including the LF, or until size - 2 bytes (then the LF if it comes
        // next).
        bool ReadLine(char* buffer, size_t size) override;
        void StepBack() override { m_current = m_lineStart; }
        bool IsEnd() const override { return *m_current == '\0'; }
        size_t GetPosition() const override { return static_cast<size_t>(m_current - m_start); }
        void SetPosition(size_t position) override;

    private:
        const char* m_start;
        const char* m_current;
        const char* m_lineStart;
    };

    // Writes a part's content to a file (attachments).
    class CFileOutput : public CMimeParserOutput {
    public:
        explicit CFileOutput(const std::string& path);
        ~CFileOutput() override;
        void Write(const char* data, size_t length) override;
        bool IsOpen() const { return m_file != nullptr; }

    private:
        FILE* m_file = nullptr;
    };

    // Collects a text part's content in memory.
    class CTextOutput : public CMimeParserOutput {
    public:
        explicit CTextOutput(std::string& target) : m_target(target) {}
        void Write(const char* data, size_t length) override { m_target.append(data, length); }

    private:
        std::string& m_target;
    };

    // Parse result: top-level fields, the part records and where attachments go.
    struct Result {
        CMimeFieldList fields;
        std::vector<CMimePart> parts;
        std::string outputFolder;  // empty: no attachment file is written
        std::string messageText;   // the first text part without a file name
        bool hasMessageText = false;
    };

    // Decides per part whether it is the message text or an attachment.
    class CEvent : public CMimeHandlerEx {
    public:
        explicit CEvent(Result& result) : m_result(result) {}
        std::unique_ptr<CMimeParserOutput> OnPartHeader(const CMimePart& part) override;

    private:
        std::string AttachmentName(const CMimePart& part);
        std::string UniquePath(const std::string& name) const;
        Result& m_result;
        int m_messageCount = 0;
    };

    CMsgParserEx() = default;
    ~CMsgParserEx() = default;
    CMsgParserEx(const CMsgParserEx&) = delete;
    CMsgParserEx& operator=(const CMsgParserEx&) = delete;

    // Attachments are written into this folder when set.
    void SetOutputFolder(std::string folder) { m_result.outputFolder = std::move(folder); }

    // Reads the whole NUL-terminated message: its header fields and its parts, within the
    // bounds of CMimeParserEx. False when the top-level header block is beyond them (more
    // than 10,000 fields or 1 MiB); parts beyond the 1,000th are not read. Memory
    // exhaustion leaves as std::bad_alloc.
    bool Parse(const char* text);
    // Reads the top-level header block alone, all that FindField answers from: time and
    // memory grow with the header, never with the body. False as for Parse.
    bool ParseHeader(const char* text);
    // The first top-level field whose name (with its colon) equals name in any letter case.
    const CMimeHeaderField* FindField(const std::string& name) const;
    const Result& GetResult() const { return m_result; }

    // RFC 5322 date-time of a local calendar time, e.g. "TUE, 05 Mar 2024 14:07:09 +0900";
    // the zone is the local zone's offset at that time.
    static std::string FormatDate(const platform::LocalTime& time);

private:
    std::string m_sourceName;
    Result m_result;
    CMimeParserEx m_engine;
};
