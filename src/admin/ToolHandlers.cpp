/*
 * Implements the work of each administration command. Most handlers take a ToolSession whose
 * database, settings and parsed arguments the caller has prepared, read their operands from
 * arguments.operands, and print results to standard output with failures on standard error. A
 * handler returns false only after reporting a failure; bad input is thrown as UsageError or
 * std::runtime_error for the caller to handle. The commands that talk to the service over SMTP
 * first build the endpoint from options and database settings, then close the database before any
 * network work. RunCheck and RunDkim take only the arguments and the settings path, and load what
 * they need themselves.
 */
#include "admin/ToolHandlers.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin/AdminCommands.h"
#include "admin/BatchUpload.h"
#include "admin/CampaignHeaderAdmin.h"
#include "admin/CampaignProgress.h"
#include "admin/CommandRequest.h"
#include "admin/DkimTool.h"
#include "admin/QueueActions.h"
#include "admin/QueueReport.h"
#include "admin/RejectList.h"
#include "admin/SendLogList.h"
#include "admin/ServiceStatus.h"
#include "admin/SettingsReport.h"
#include "admin/SubmitMessage.h"
#include "admin/ToolArguments.h"
#include "admin/ToolSettings.h"
#include "campaign/CampaignId.h"
#include "config/SettingsFile.h"
#include "db/DbAccess.h"
#include "db/DbOperatorQueries.h"
#include "db/DbSchema.h"
#include "dkim/DkimSettings.h"
#include "log/EventLog.h"
#include "platform/ConsoleInput.h"
#include "relay/ShowMessage.h"

namespace admin {

namespace {

// The campaign's identifier comes from the database (0: mail without a campaign), the
// record from the campaign's store, read exactly as the sender reads it.
void ShowMessage(CDbAccess& db, const ToolSettings& settings,
                 const std::vector<std::string>& operands) {
    // Four operands are read in order: campaign number, position in the store, length and size.
    const int cno = ParseNumber(operands[0], "CNO");
    const int64_t position = ParseNumber64(operands[1], "POSITION");
    const int64_t length = ParseNumber64(operands[2], "LENGTH");
    const int64_t size = ParseNumber64(operands[3], "SIZE");
    // Both values are narrowed to uint32_t below, so larger values are refused here instead of
    // wrapping. For example, a LENGTH of 4294967296 would otherwise become 0.
    if (length > UINT32_MAX || size > UINT32_MAX)
        throw UsageError("LENGTH and SIZE must fit 32 bits");
    // A campaign number of 0 keeps the no-campaign identifier and skips the database lookup. Any
    // other number must resolve to a non-empty identifier.
    std::string campaignId = campaign::kNoCampaignId;
    if (cno != 0) {
        campaignId = db.CampaignGetId(cno);
        if (campaignId.empty())
            throw std::runtime_error("no campaign has the number " + operands[0]);
    }
    std::string message, error;
    // The store is looked up under the Campaign subfolder of the program folder. On failure
    // relay::ShowMessage fills error, which becomes the exception text.
    if (!relay::ShowMessage(settings.programFolder + "/Campaign", campaignId, position,
                            static_cast<uint32_t>(length), static_cast<uint32_t>(size), message,
                            error))
        throw std::runtime_error(error);
    // write with an explicit size outputs the message byte for byte, including any embedded NUL
    // bytes.
    std::cout.write(message.data(), static_cast<std::streamsize>(message.size()));
}

// The message of the first queue row of a message id (and recipient).
void ShowMessageOfRow(CDbAccess& db, const ToolSettings& settings,
                      const dbops::QueueFilter& filter) {
    // Only the current row is used. Its columns are passed as strings, so ShowMessage parses and
    // range-checks them exactly as it does command-line operands.
    RecordsetPtr rows = dbops::SendQueueSelect(db, filter);
    if (!rows)
        throw std::runtime_error("no queue row has the message id \"" + *filter.msgId + "\"");
    ShowMessage(db, settings,
                {rows->GetString("sq_cno"), rows->GetString("sq_position"),
                 rows->GetString("sq_length"), rows->GetString("sq_msgsize")});
}

void PrintCommandEvents(const std::vector<dbops::EventRow>& events) {
    for (const auto& event : events) {
        // Each event becomes one tab-separated line: time, source, category, type, and the
        // description folded to one line. An English column is added only when EventTextInEnglish
        // returns text.
        std::cout << FormatOleDate(event.time) << '\t' << event.source << '\t' << event.category
                  << '\t' << event.type << '\t' << OneLine(event.description);
        const std::string english = EventTextInEnglish(event.description);
        if (!english.empty()) std::cout << '\t' << english;
        std::cout << '\n';
    }
}

std::string FirstLineOf(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string line;
    // Only the first line is read, so an empty file gives an empty password.
    std::getline(in, line);
    // Stripping a trailing carriage return makes a file saved with CRLF endings give the same
    // value as one saved with LF endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The service's address and login: the options, else the database's settings rows.
SmtpEndpoint EndpointOf(CDbAccess& db, const ClientOptions& client) {
    // Every settings row goes into one map; a name that appears twice keeps the last value. A name
    // with no row reads as an empty string through operator[], and the defaults below treat that
    // as unset.
    std::map<std::string, std::string> settings;
    if (RecordsetPtr rows = db.SmtpConfigSelectAll())
        for (; !rows->IsEOF(); rows->MoveNext())
            settings[rows->GetString("s_attr_name")] = rows->GetString("s_attr_value");
    SmtpEndpoint endpoint;
    // A command-line option always wins; otherwise the settings row is used. Host and port fall
    // back to a fixed value when the row is empty, so with no host option and an empty ServerIP
    // the host is 127.0.0.1.
    endpoint.host =
        client.host.value_or(settings["ServerIP"].empty() ? "127.0.0.1" : settings["ServerIP"]);
    // The port row is parsed only when it is non-empty, and the result is cast to 16 bits.
    endpoint.port = static_cast<uint16_t>(client.port.value_or(
        settings["ServerPort"].empty() ? 6700 : ParseNumber(settings["ServerPort"], "ServerPort")));
    endpoint.user = client.user.value_or(settings["AuthLoginId"]);
    // The password comes from the first line of the password file, else the KOVA_SMTP_PASSWORD
    // environment variable, else the AuthLoginPwd row.
    if (client.passwordFile)
        endpoint.password = FirstLineOf(*client.passwordFile);
    else if (const char* env = std::getenv("KOVA_SMTP_PASSWORD"))
        endpoint.password = env;
    else
        endpoint.password = settings["AuthLoginPwd"];
    return endpoint;
}

// Adds one recipient per non-empty line after stripping a trailing carriage return. Recipients
// already in the vector are kept and duplicates are not removed.
void ReadRecipientFile(const std::string& file, std::vector<std::string>& recipients) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) recipients.push_back(line);
    }
}

void Upload(const SmtpEndpoint& endpoint, ClientOptions& client,
            const std::vector<std::string>& operands) {
    // Recipient files are read before the emptiness check, so a file alone can satisfy it.
    for (const auto& file : client.recipientFiles)
        ReadRecipientFile(file, client.upload.recipients);
    if (client.upload.recipients.empty())
        throw UsageError("upload needs at least one recipient (--to or --recipients)");
    const std::vector<std::string> files = CollectMessageFiles(operands);
    if (files.empty()) throw UsageError("no .eml file found");
    // Progress goes to standard error and the summary to standard output. The rate guards against
    // zero seconds; for example, 500 messages in 2.00 s prints 250 messages/s.
    const UploadSummary s = UploadBatch(endpoint, client.upload, files, std::cerr);
    std::printf(
        "Uploaded %zu messages as %zu records in %zu parts: %llu bytes in %.2f s (%.0f "
        "messages/s).\n",
        s.messages, s.records, s.parts, static_cast<unsigned long long>(s.bytes), s.seconds,
        s.seconds > 0 ? s.messages / s.seconds : 0.0);
}

}  // namespace

bool RunInitDb(ToolSession& session) {
    // The schema is created or upgraded first. Then the SQLite files are restricted to their
    // owner, and the settings file is checked for being readable by others. The Version read
    // afterwards is the one the schema step left.
    CreateOrUpgradeSchema(session.db);
    MakeSqliteFilesOwnerOnly(session.settings);
    WarnWhenReadableByOthers(session.settings.path);
    std::string version;
    session.db.GetGlobalConfig("Version", version);
    std::cout << "Database ready (schema version " << version << ").\n";
    return true;
}

bool RunSetSmtp(ToolSession& session) {
    const std::vector<std::string>& operands = session.arguments.operands;
    SetSmtpSetting(session.db, operands[0], operands[1], session.arguments.anyName);
    return true;
}

bool RunSetGlobal(ToolSession& session) {
    const std::vector<std::string>& operands = session.arguments.operands;
    SetGlobalSetting(session.db, operands[0], operands[1]);
    return true;
}

bool RunAddCampaign(ToolSession& session) {
    const std::vector<std::string>& operands = session.arguments.operands;
    // TYPE must be numeric. The value AddCampaign returns is printed on its own line.
    const int type = ParseNumber(operands[1], "TYPE");
    std::cout << AddCampaign(session.db, operands[0], type, operands[2], session.arguments.campaign)
              << "\n";
    return true;
}

bool RunCampaigns(ToolSession& session) {
    const ClientOptions& client = session.arguments.client;
    // Without the remote option the list comes from the database. With it, the list comes from the
    // service, using the endpoint EndpointOf builds.
    if (!client.remote) {
        ListCampaigns(session.db, std::cout);
        return true;
    }
    const SmtpEndpoint endpoint = EndpointOf(session.db, client);
    // The database is needed only to resolve the endpoint and is closed before the service is
    // contacted.
    session.db.Close();
    for (const auto& [id, name] : ListRemoteCampaigns(endpoint))
        std::cout << id << '\t' << name << '\n';
    return true;
}

bool RunUpload(ToolSession& session) {
    const SmtpEndpoint endpoint = EndpointOf(session.db, session.arguments.client);
    // As in RunCampaigns, the endpoint is resolved first and the database closed before the upload
    // starts.
    session.db.Close();
    Upload(endpoint, session.arguments.client, session.arguments.operands);
    return true;
}

// Exit status 1 when no service runs on the settings file, so that scripts and monitors
// can ask it the way they ask the service manager.
bool RunStatus(ToolSession& session) {
    const ToolSettings& settings = session.settings;
    return CServiceStatus::PrintStatus(
        session.db,
        {settings.path, settings.programFolder, settings.commandEvent, settings.senderProgram},
        std::cout);
}

bool RunSettings(ToolSession& session) {
    PrintEffectiveSettings(session.db, session.settings, std::cout);
    return true;
}

bool RunCheck(ToolArguments&, const std::string& settingsPath) {
    return CheckEverySetting(settingsPath, std::cout);
}

bool RunQueue(ToolSession& session) {
    // The summary flag chooses the aggregate view; otherwise the rows selected by the queue filter
    // arguments are printed.
    if (session.arguments.summary)
        CQueueReport::PrintSummary(session.db, std::cout);
    else
        CQueueReport::PrintRows(session.db, session.arguments.queue, std::cout);
    return true;
}

bool RunEvents(ToolSession& session) {
    ListEvents(session.db, std::cout);
    return true;
}

bool RunRejects(ToolSession& session) {
    PrintRejects(session.db, session.arguments.since, std::cout);
    return true;
}

// Hands the command to the service and prints the event rows it wrote; false when no
// service took it.
bool RunCommand(ToolSession& session) {
    const std::vector<std::string>& operands = session.arguments.operands;
    // The timeout in seconds is scaled to whole milliseconds; the cast drops any fraction of a
    // millisecond.
    CCommandRequest request(
        session.settings.commandEvent,
        std::chrono::milliseconds(static_cast<int64_t>(session.arguments.timeoutSeconds * 1000)));
    const CCommandRequest::Result result =
        request.Send(session.db, operands[0], operands.size() > 1 ? operands[1] : "",
                     operands.size() > 2 ? operands[2] : "", session.arguments.node);
    if (result.outcome != CCommandRequest::Outcome::Done) {
        std::cerr << "kova-admin: " << operands[0] << " was not run: " << result.detail << "\n";
        return false;
    }
    PrintCommandEvents(result.events);
    // A successful run that wrote no event row still prints a line, so success never produces
    // empty output.
    if (result.events.empty()) std::cout << operands[0] << " was run; it wrote no event row.\n";
    return true;
}

bool RunShowMessage(ToolSession& session) {
    const ToolArguments& arguments = session.arguments;
    // When a message id is given, the queue row supplies the location; otherwise the four operands
    // do.
    if (arguments.byMessage.msgId)
        ShowMessageOfRow(session.db, session.settings, arguments.byMessage);
    else
        ShowMessage(session.db, session.settings, arguments.operands);
    return true;
}

bool RunSubmit(ToolSession& session) {
    SubmitMessages(session.db, session.arguments.submit, std::cout);
    return true;
}

bool RunDkim(ToolArguments& arguments, const std::string& settingsPath) {
    // Operands are the domain, then the selector.
    const std::string& domain = arguments.operands[0];
    const std::string& selector = arguments.operands[1];
    std::string error;
    // Without the check flag, a key is generated and the handler returns; everything below is the
    // check path.
    if (!arguments.dkim.check) {
        if (!GenerateDkimKey(domain, selector, arguments.dkim, std::cout, error)) {
            std::cerr << "kova-admin: " << OneLine(error) << "\n";
            return false;
        }
        return true;
    }
    CSettingsFile file;
    if (!file.Load(settingsPath)) throw std::runtime_error(file.Error());
    const ToolSettings settings = ReadToolSettings(settingsPath);
    DkimSettings dkimSettings;
    CDkimKeyTable keys;
    // error holds the first failure, in this order: loading the settings, no key table named,
    // loading the keys, no key for this domain and selector. Each later step runs only while error
    // is still empty.
    if (dkimSettings.Load(file, settings.programFolder, error) && !dkimSettings.Enabled())
        error = "the settings file names no \"DKIM Key Table\"";
    if (error.empty()) dkimSettings.LoadKeys(keys, error);
    const dkim::Key* key = error.empty() ? keys.Find(domain, selector) : nullptr;
    if (error.empty() && !key)
        error = "the key table has no key for " + selector + "._domainkey." + domain;
    // When CheckDkimKey fails, its error falls through to the same report as the lookup failures
    // below.
    if (key && CheckDkimKey(*key, error)) {
        std::cout << selector << "._domainkey." << domain << " ("
                  << dkim::AlgorithmName(key->algorithm)
                  << "): a sample signed with the key verifies with its public half\n";
        return true;
    }
    std::cerr << "kova-admin: " << OneLine(error) << "\n";
    return false;
}

bool RunSendLog(ToolSession& session) {
    // The operand is resolved to a campaign number once, before either listing.
    const int cno = CampaignNumberOf(session.db, session.arguments.operands[0]);
    if (session.arguments.summary)
        CSendLogList::PrintSummary(session.db, cno, std::cout);
    else
        CSendLogList::Print(session.db, cno, std::cout);
    return true;
}

bool RunSetCampaignHeaders(ToolSession& session) {
    SetCampaignHeaders(session.db, session.arguments.operands[0], session.arguments.headers);
    return true;
}

bool RunClearCampaignHeaders(ToolSession& session) {
    ClearCampaignHeaders(session.db, session.arguments.operands[0], session.arguments.headers);
    return true;
}

// The values are printed even when the sender would refuse them, and then what it refuses.
bool RunCampaignHeaders(ToolSession& session) {
    // PrintCampaignHeaders returns the values the sender refuses, or an empty string when there
    // are none.
    const std::string refused =
        PrintCampaignHeaders(session.db, session.arguments.operands[0], std::cout);
    if (refused.empty()) return true;
    // Standard output is flushed first, so on a shared terminal the printed values appear before
    // the refusal.
    std::cout.flush();
    std::cerr << "kova-admin: the sender refuses these values: " << OneLine(refused) << "\n";
    return false;
}

namespace {

// All four queue commands share this path. Whether file descriptor 0 is a terminal is passed to
// RunQueueAction alongside the input and question streams.
bool RunAction(ToolSession& session, queuecontrol::Action action) {
    // The question goes to standard error, so that standard output stays the result.
    return RunQueueAction(session.db, action, session.arguments.queueAction,
                          {std::cin, std::cerr, platform::IsTerminal(0)}, std::cout, std::cerr);
}

}  // namespace

// Each queue command only chooses which action to run.
bool RunDelete(ToolSession& session) { return RunAction(session, queuecontrol::Action::Delete); }
bool RunHold(ToolSession& session) { return RunAction(session, queuecontrol::Action::Hold); }
bool RunRelease(ToolSession& session) { return RunAction(session, queuecontrol::Action::Release); }
bool RunRetry(ToolSession& session) { return RunAction(session, queuecontrol::Action::Retry); }

bool RunPause(ToolSession& session) {
    // false pauses the campaign and true resumes it; SetCampaignState reports the outcome on
    // standard output.
    SetCampaignState(session.db, session.arguments.operands[0], false, std::cout);
    return true;
}

bool RunResume(ToolSession& session) {
    SetCampaignState(session.db, session.arguments.operands[0], true, std::cout);
    return true;
}

bool RunProgress(ToolSession& session) {
    PrintProgress(session.db, session.arguments.operands[0], std::cout);
    return true;
}

}  // namespace admin
