#include "log/EventLog.h"

#include <cstdarg>
#include <cstdio>

#include "db/DbAccess.h"

namespace {

struct EventTextEntry {
    int id;
    const char* text;
};

// The program's string table for event rows.
constexpr EventTextEntry kEventTexts[] = {
    {kEventServiceStarted, "SMTP 수신 서비스가 시작되었습니다."},
    {kEventServiceStopped, "SMTP 수신 서비스가 종료되었습니다."},
    {kEventConfigApplied, "SMTP 설정 정보가 적용되었습니다."},
    {kEventConfigFailed, "SMTP 설정 정보 적용이 실패했습니다."},
    {kEventSenderNotCreated, "메일 발송 프로세스를 생성할 수 없습니다. (오류코드:%d, 캠페인:%s)"},
    {kEventSenderStopped, "중단 요청에 의해 메일 발송 프로세스를 종료했습니다. (캠페인:%s)"},
    {kEventInvalidCommand, "잘못된 명령이 입력되었습니다. (캠페인:%s, 파라미터1:%s)"},
    {kEventTestSenderNotCreated, "테스트 용 메일 발송 프로세스를 생성할 수 없습니다. (오류코드:%d, 캠페인:%s)"},
};

}  // namespace

const char* EventText(int id) {
    for (const auto& entry : kEventTexts)
        if (entry.id == id) return entry.text;
    return "";
}

std::string FormatEventText(int id, ...) {
    const char* format = EventText(id);
    va_list args;
    va_start(args, id);
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        text.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    return text;
}

void WriteEventLog(CDbAccess& db, const std::string& source, const std::string& category, int type,
                   const std::string& description, const std::string& cid) {
    if (db.GetOpenCount() >= 1) {
        db.EventLogInsert(source, category, type, description, cid);
        return;
    }
    try {
        db.Open();
        db.EventLogInsert(source, category, type, description, cid);
        db.Close();
    } catch (const CDbError&) {
        // An event row is a courtesy to the front end: its failure must not stop the caller.
        db.Close();
    }
}
