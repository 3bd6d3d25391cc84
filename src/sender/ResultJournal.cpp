/*
 * Stores the results of sends whose commit failed in a tab-separated text file, one result per
 * line. Keep and Forget each load the whole file, merge or filter its lines by queueNo, and write
 * the whole file back through Save. Save replaces the file durably, or removes it when no result
 * is left; Load reads it back for whoever commits the results later. Format and Parse turn a
 * result into a line and back, escaping the text fields so that no tab or line end they hold can
 * break a line apart.
 */
#include "sender/ResultJournal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/DurableFile.h"
#include "platform/ExclusiveFile.h"
#include "platform/Paths.h"

namespace {

// Far more than a sender's connections ever leave uncommitted.
constexpr size_t kMaxJournalBytes = 64 * 1024 * 1024;

// Text fields may hold anything a host answered: tab, line ends and the escape are escaped.
std::string Escape(const std::string& text) {
    // Each escape is a backslash and a letter: a tab becomes a backslash and t, and a backslash is
    // doubled. An escaped field therefore never holds a raw tab or line end that would split the
    // line.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Reverses Escape. A trailing backslash, or an escape other than the four Escape writes, fails the
// field and with it the whole line.
bool Unescape(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                return false;
        }
    }
    return true;
}

// Two tabs in a row give an empty field between them, and a line without tabs gives one field.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    return fields;
}

// The whole text must be a number: "12x" and an empty text both fail.
bool ToInt64(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return *end == '\0';
}

bool ToDouble(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0';
}

}  // namespace

// Ten fields: D or R, queueNo, attempts, result, then time and nextSchedule with nine decimals,
// then the four escaped texts.
std::string CResultJournal::Format(const SendAttemptResult& r) {
    char numbers[160];
    std::snprintf(numbers, sizeof(numbers), "%c\t%lld\t%d\t%d\t%.9f\t%.9f",
                  r.kind == SendAttemptResult::Kind::Done ? 'D' : 'R',
                  static_cast<long long>(r.queueNo), r.attempts, r.result, r.time, r.nextSchedule);
    return std::string(numbers) + "\t" + Escape(r.msgId) + "\t" + Escape(r.toAddr) + "\t" +
           Escape(r.description) + "\t" + Escape(r.replyClass);
}

bool CResultJournal::Parse(const std::string& line, SendAttemptResult& r) {
    const std::vector<std::string> f = SplitTabs(line);
    // Lines of a sender of an earlier version have no class at the end.
    if ((f.size() != 9 && f.size() != 10) || (f[0] != "D" && f[0] != "R")) return false;
    r.replyClass.clear();
    if (f.size() == 10 && !Unescape(f[9], r.replyClass)) return false;
    r.kind = f[0] == "D" ? SendAttemptResult::Kind::Done : SendAttemptResult::Kind::Retry;
    int64_t attempts = 0, code = 0;
    if (!ToInt64(f[1], r.queueNo) || !ToInt64(f[2], attempts) || !ToInt64(f[3], code) ||
        !ToDouble(f[4], r.time) || !ToDouble(f[5], r.nextSchedule) || !Unescape(f[6], r.msgId) ||
        !Unescape(f[7], r.toAddr) || !Unescape(f[8], r.description))
        return false;
    r.attempts = static_cast<int>(attempts);
    r.result = static_cast<int>(code);
    return true;
}

int CResultJournal::Load(std::vector<SendAttemptResult>& results) const {
    results.clear();
    std::string content;
    if (int error = platform::ReadSmallFile(m_path, content, kMaxJournalBytes); error != 0)
        return error == ENOENT ? 0 : error;
    size_t start = 0;
    // A final line end leaves start at the content's size, so no empty last line is parsed. An
    // empty line elsewhere splits into one field and fails the whole Load with EINVAL, leaving
    // results holding only the lines before it.
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        SendAttemptResult result;
        // Each version of the file is written whole, so every line is whole.
        if (!Parse(content.substr(start, end - start), result)) return EINVAL;
        results.push_back(std::move(result));
        start = end + 1;
    }
    return 0;
}

int CResultJournal::Save(const std::vector<SendAttemptResult>& results) {
    // No results means no file, and a file that is already gone counts as success.
    if (results.empty()) {
        const int error = platform::RemoveFile(m_path);
        return error == ENOENT ? 0 : error;
    }
    std::string content;
    for (const SendAttemptResult& r : results) content += Format(r) + "\n";
    const size_t slash = m_path.rfind('/');
    if (slash != std::string::npos) platform::MakeDirectories(m_path.substr(0, slash));
    return platform::ReplaceFileDurably(m_path, content);
}

// A damaged file stops Keep before it writes anything. Example: kept rows 7 and 9 plus results for
// 9 and 12 give 7, the new 9, then 12, so newer results end up last.
int CResultJournal::Keep(const std::vector<SendAttemptResult>& results) {
    std::vector<SendAttemptResult> kept;
    if (int error = Load(kept); error != 0) return error;
    std::set<int64_t> replaced;
    for (const SendAttemptResult& r : results) replaced.insert(r.queueNo);
    std::vector<SendAttemptResult> all;
    for (SendAttemptResult& r : kept)
        if (!replaced.count(r.queueNo)) all.push_back(std::move(r));
    all.insert(all.end(), results.begin(), results.end());
    return Save(all);
}

int CResultJournal::Forget(const std::vector<SendAttemptResult>& results) {
    std::vector<SendAttemptResult> kept;
    if (int error = Load(kept); error != 0) return error;
    if (kept.empty()) return 0;
    std::set<int64_t> committed;
    for (const SendAttemptResult& r : results) committed.insert(r.queueNo);
    std::vector<SendAttemptResult> left;
    for (SendAttemptResult& r : kept)
        if (!committed.count(r.queueNo)) left.push_back(std::move(r));
    // When none of these rows was kept, the file is left untouched.
    return left.size() == kept.size() ? 0 : Save(left);
}
