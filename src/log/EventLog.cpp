/*
 * Holds the event-row texts in Korean with their English counterparts and writes rows to the event
 * table. EventText and FormatEventText look up an id in kEventTexts and fill its format.
 * EventTextInEnglish matches a filled-in description against each Korean format in table order and
 * refills the English one with the same values. WriteEventLog opens the database only when it is
 * not already open.
 */
#include "log/EventLog.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <vector>

#include "db/DbAccess.h"
#include "db/DbOpenScope.h"

namespace {

struct EventTextEntry {
    int id;
    const char* text;
    const char* english;  // the same format in English
};

// The program's string table for event rows.
constexpr EventTextEntry kEventTexts[] = {
    {kEventServiceStarted, "SMTP 수신 서비스가 시작되었습니다.",
     "The SMTP receiving service started."},
    {kEventServiceStopped, "SMTP 수신 서비스가 종료되었습니다.",
     "The SMTP receiving service stopped."},
    {kEventConfigApplied, "SMTP 설정 정보가 적용되었습니다.", "The SMTP settings were applied."},
    {kEventConfigFailed, "SMTP 설정 정보 적용이 실패했습니다.",
     "The SMTP settings could not be applied."},
    {kEventSenderNotCreated, "메일 발송 프로세스를 생성할 수 없습니다. (오류코드:%d, 캠페인:%s)",
     "Cannot start the sender process (error code %d, campaign %s)."},
    {kEventSenderStopped, "중단 요청에 의해 메일 발송 프로세스를 종료했습니다. (캠페인:%s)",
     "The sender process was ended on a stop request (campaign %s)."},
    {kEventInvalidCommand, "잘못된 명령이 입력되었습니다. (캠페인:%s, 파라미터1:%s)",
     "An invalid command was given (command %s, parameter 1 %s)."},
    {kEventTestSenderNotCreated,
     "테스트 용 메일 발송 프로세스를 생성할 수 없습니다. (오류코드:%d, 캠페인:%s)",
     "Cannot start the test sender process (error code %d, campaign %s)."},
    // The reason (the sender's last words) comes last: a long one is cut, the rest stays.
    {kEventSenderFailed, "메일 발송 프로세스가 오류로 종료되었습니다. (종료코드:%d, 캠페인:%s) %s",
     "The sender process ended with an error (exit status %d, campaign %s): %s"},
};

}  // namespace

// A linear search of kEventTexts; the empty text for an unknown id also makes FormatEventText
// return empty.
const char* EventText(int id) {
    for (const auto& entry : kEventTexts)
        if (entry.id == id) return entry.text;
    return "";
}

std::string EventTextInEnglish(const std::string& description) {
    for (const auto& entry : kEventTexts) {
        // The format's literal parts must match in order; each %d or %s takes the text up
        // to the next literal part.
        std::string_view format = entry.text;
        std::vector<std::string> values;
        size_t at = 0;
        bool matches = true;
        // Example for 206: the literal up to "캠페인:" must match, the value runs to the next ")",
        // and that ")" must then match and end the description.
        while (matches && !format.empty()) {
            const size_t mark = format.find('%');
            const std::string_view literal = format.substr(0, mark);
            if (description.compare(at, literal.size(), literal) != 0) {
                matches = false;
                break;
            }
            at += literal.size();
            if (mark == std::string_view::npos) break;
            // Skips '%' and one conversion letter, so only two-character conversions such as %d
            // and %s are understood.
            format.remove_prefix(mark + 2);
            const std::string_view next = format.substr(0, format.find('%'));
            // A conversion at the end of the format takes the rest of the description. Otherwise
            // the first later occurrence of the next literal ends the value.
            const size_t end = next.empty() ? description.size() : description.find(next, at);
            if (end == std::string::npos) {
                matches = false;
                break;
            }
            values.push_back(description.substr(at, end - at));
            at = end;
        }
        // A match must use the whole description; otherwise the next table entry is tried and the
        // first full match wins.
        if (!matches || at != description.size()) continue;
        // The values go back in as text, whatever their type was.
        std::string english;
        size_t value = 0;
        for (const char* c = entry.english; *c; ++c) {
            // Each '%' pair in the English format takes the next value in order. When the values
            // run out, the rest is copied as it stands.
            if (c[0] == '%' && c[1] && value < values.size()) {
                english += values[value++];
                ++c;
            } else {
                english += *c;
            }
        }
        return english;
    }
    return {};
}

std::string FormatEventText(int id, ...) {
    const char* format = EventText(id);
    va_list args;
    va_start(args, id);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures; args is reused for the second pass, which is why the measuring
    // pass works on a copy.
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        // One extra byte holds the terminator that vsnprintf writes, and it is trimmed afterwards.
        // A failure or an empty result gives an empty string.
        text.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    return text;
}

void WriteEventLog(CDbAccess& db, const std::string& source, const std::string& category, int type,
                   const std::string& description, const std::string& cid) {
    // An open count of one or more means the caller already holds the database open, so no scope
    // is opened and errors propagate.
    if (db.GetOpenCount() >= 1) {
        db.EventLogInsert(source, category, type, description, cid);
        return;
    }
    try {
        CDbOpenScope open(db);
        db.EventLogInsert(source, category, type, description, cid);
    } catch (const CDbError&) {
        // An event row is a courtesy to the front end: its failure must not stop the caller.
    }
}
