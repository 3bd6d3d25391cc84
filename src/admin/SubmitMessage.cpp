/*
 * Builds the message rows the admin tool's submit command queues. TakeSubmitOption consumes one
 * command-line option at a time into SubmitOptions. CompleteSubmitOptions then validates them and
 * fills the row, reading the body and attachment files. SubmitMessages inserts count copies and
 * prints each new number. CompleteSubmitOptions must run first, since only it copies the schedule,
 * bodies, attachments and headers into the row.
 */
#include "admin/SubmitMessage.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "platform/Guid.h"
#include "platform/Paths.h"
#include "platform/WholeFile.h"
#include "relay/MailRelay.h"

namespace admin {

namespace {

// These limits guard the row's arrays: CompleteSubmitOptions indexes attachments and addHeaders up
// to these counts.
constexpr size_t kMaxAttachments = 2;
constexpr size_t kMaxHeaders = 2;
constexpr long kMaxCount = 1000000;

std::string ReadFile(const std::string& path) {
    std::string content;
    if (int error = platform::ReadWholeFile(path, content))
        throw std::runtime_error("cannot read " + path + ": " + platform::SystemErrorText(error));
    return content;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int ParseCount(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    // errno is zeroed so that only an ERANGE from this call is seen; "12x", "0", "" and "1000001"
    // are refused, and "500" gives 500.
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > kMaxCount)
        throw std::invalid_argument("--count must be a number from 1 to " +
                                    std::to_string(kMaxCount) + ", not \"" + text + "\"");
    return static_cast<int>(value);
}

}  // namespace

// False, with i unchanged, when args[i] is no submit option; otherwise i is moved onto the value
// the option took. A repeated text option keeps its last value, while --attach and --header
// collect every value.
bool TakeSubmitOption(const std::vector<std::string>& args, size_t& i, SubmitOptions& options) {
    // Options that set one text of the row or of the options as given.
    static const std::pair<const char*, std::string SendMessageRow::*> kRowTexts[] = {
        {"--from", &SendMessageRow::fromAddr},   {"--from-name", &SendMessageRow::fromName},
        {"--to", &SendMessageRow::toAddr},       {"--to-name", &SendMessageRow::toName},
        {"--subject", &SendMessageRow::subject}, {"--campaign", &SendMessageRow::campaignId},
        {"--charset", &SendMessageRow::charset}, {"--msgid", &SendMessageRow::messageId}};
    static const std::pair<const char*, std::string SubmitOptions::*> kOptionTexts[] = {
        {"--html", &SubmitOptions::htmlFile},
        {"--text", &SubmitOptions::textFile},
        {"--schedule", &SubmitOptions::schedule}};
    const std::string& a = args[i];
    // Throws for an option at the end of args; the reference it returns points into args.
    auto value = [&]() -> const std::string& {
        if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
        return args[++i];
    };
    for (const auto& [name, member] : kRowTexts) {
        if (a != name) continue;
        // The table entry's pointer to member picks which text of the row receives the value.
        options.row.*member = value();
        return true;
    }
    for (const auto& [name, member] : kOptionTexts) {
        if (a != name) continue;
        options.*member = value();
        return true;
    }
    if (a == "--attach")
        options.attachFiles.push_back(value());
    else if (a == "--header")
        options.headers.push_back(value());
    else if (a == "--count")
        options.count = ParseCount(value());
    else
        return false;
    return true;
}

void CompleteSubmitOptions(SubmitOptions& options) {
    SendMessageRow& row = options.row;
    if (row.toAddr.empty()) throw std::invalid_argument("submit needs --to");
    if (row.fromAddr.empty()) throw std::invalid_argument("submit needs --from");
    // The counts are checked before any file is read, so a bad command line fails without touching
    // the files.
    if (options.attachFiles.size() > kMaxAttachments)
        throw std::invalid_argument("submit takes at most two --attach");
    if (options.headers.size() > kMaxHeaders)
        throw std::invalid_argument("submit takes at most two --header");
    // A mistyped campaign would silently send the mail under the default campaign.
    if (!row.campaignId.empty()) {
        std::string canonical;
        if (!platform::NormalizeGuid(row.campaignId, canonical))
            throw std::invalid_argument(
                "--campaign must be a campaign identifier "
                "({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}), not \"" +
                row.campaignId + "\"");
        // The row keeps the identifier in its normalized form.
        row.campaignId = canonical;
    }
    if (!options.schedule.empty()) {
        double when = 0.0;
        // The row's schedule is replaced only when --schedule was given; otherwise it keeps the
        // value it already has.
        if (!CMailRelay::ParseSchedule(options.schedule, when))
            throw std::invalid_argument("--schedule must be \"YYYY-MM-DD HH:MM\", not \"" +
                                        options.schedule + "\"");
        row.schedule = when;
    }
    if (!options.htmlFile.empty()) row.htmlBody = ReadFile(options.htmlFile);
    if (!options.textFile.empty()) row.textBody = ReadFile(options.textFile);
    for (size_t n = 0; n < options.attachFiles.size(); ++n) {
        // Only the part after the last slash names the attachment, so "/tmp/a.pdf" is sent as
        // "a.pdf".
        row.attachments[n].name = BaseName(options.attachFiles[n]);
        row.attachments[n].data = ReadFile(options.attachFiles[n]);
    }
    for (size_t n = 0; n < options.headers.size(); ++n) row.addHeaders[n] = options.headers[n];
}

void SubmitMessages(CDbAccess& db, const SubmitOptions& options, std::ostream& out) {
    // Each number InsertSendMessages returns is printed on its own line.
    for (int64_t no : InsertSendMessages(db, options.row, options.count)) out << no << '\n';
}

}  // namespace admin
