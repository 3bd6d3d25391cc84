// kova-admin: creates and upgrades the product database and lets operators and
// tests change settings, add campaigns, look at the queue and the event table, and
// leave commands for the running service.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "campaign/CampaignId.h"
#include "config/SettingNames.h"
#include "config/SettingsFile.h"
#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbOperatorQueries.h"
#include "db/DbSchema.h"
#include "log/EventLog.h"
#include "admin/AdminCommands.h"
#include "ops/BatchUpload.h"
#include "admin/SendLogList.h"
#include "ops/CommandProc.h"
#include "admin/CommandRequest.h"
#include "admin/QueueReport.h"
#include "admin/ServiceStatus.h"
#include "platform/FileMode.h"
#include "platform/NamedSemaphore.h"
#include "platform/Paths.h"
#include "campaign/CampaignId.h"
#include "admin/SubmitMessage.h"
#include "relay/ShowMessage.h"

namespace {

constexpr const char* kUsage =
    "Usage: kova-admin [--config FILE] COMMAND [ARGS...]\n"
    "\n"
    "Administers the KOVA Zozadu database named by \"Conn String\" in the settings file\n"
    "(default /etc/kova-zozadu/4.0/system.conf).\n"
    "\n"
    "Commands:\n"
    "  init-db                      create or upgrade the schema and seed the defaults\n"
    "  set-smtp NAME VALUE          set an SMTP receiver setting\n"
    "  set-global NAME VALUE        set a GlobalConfig value\n"
    "  add-campaign ID TYPE NAME    create a campaign and print its number\n"
    "  campaigns [--remote]         list the relay campaigns\n"
    "  upload --to ADDR FILE...     upload .eml files as one batch over SMTP (XDATA)\n"
    "  status                       is the service running, the queue, the last events\n"
    "  settings                     print every SMTP and global setting\n"
    "  queue [--summary] [FILTERS]  print the send queue, or its shape by campaign and age\n"
    "  events                       print the event table\n"
    "  command NAME [P1 [P2]]       hand a command to the service and wait for its result\n"
    "  show-message CNO POS LEN SIZE print a stored message as the sender reads it\n"
    "  show-message --msgid ID      the same for the queue row of a message id\n"
    "  submit --from ADDR --to ADDR ...  add a row of submitted mail; print its number\n"
    "  sendlog CNO                  print the send log of campaign number CNO\n"
    "\n"
    "Run 'kova-admin COMMAND --help' for the options of a command.\n";

struct CommandHelp {
    const char* name;
    const char* text;
};

constexpr CommandHelp kHelp[] = {
    {"init-db",
     "Usage: kova-admin [--config FILE] init-db\n"
     "Creates the tables that are missing and adds the default settings that are missing\n"
     "(ServerPort 6700, ListenAllowIPs a127.0.0.1, ..., GlobalConfig Version). Values that\n"
     "exist are never changed, so it is safe to run on every start.\n"},
    {"set-smtp",
     "Usage: kova-admin [--config FILE] set-smtp [--any-name] NAME VALUE\n"
     "Inserts or replaces an SMTP receiver setting: ServerIP, ServerPort, Listen, ListenAllowIPs,\n"
     "ListenDenyIPs, AuthType, AuthLoginId, AuthLoginPwd, KeepLogDay, EventKeepLogDay,\n"
     "MaxMessageSize, MaxXdataSize, MaxConnections, MaxConnectionsPerAddress. --any-name stores\n"
     "a name that is not in this list.\n"
     "The service applies it at start or on the command SMTP_SET_CONFIG.\n"},
    {"set-global",
     "Usage: kova-admin [--config FILE] set-global NAME VALUE\n"
     "Inserts or replaces a GlobalConfig value (Version, RelayCampaignKeepLogDay, ...).\n"},
    {"add-campaign",
     "Usage: kova-admin [--config FILE] add-campaign [--on|--off] [--so-flag N] [--deleted] ID "
     "TYPE NAME\n"
     "Creates a campaign with the identifier ID ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}), the\n"
     "type number TYPE (2 = relay campaign) and NAME, and its send-log table; prints its number.\n"
     "Relay campaigns are switched on and other campaigns off unless --on or --off says "
     "otherwise.\n"
     "--so-flag sets the campaign's flag bits; --deleted marks it as deleted.\n"},
    {"campaigns",
     "Usage: kova-admin [--config FILE] campaigns\n"
     "Usage: kova-admin [--config FILE] campaigns [--remote [CONNECTION OPTIONS]]\n"
     "Prints every relay campaign, tab-separated: identifier, name. With --remote the list\n"
     "comes from the running service (XCMPN LIST) instead of the database.\n"},
    {"upload",
     "Usage: kova-admin [--config FILE] upload [OPTIONS] --to ADDR [--to ADDR...] FILE|FOLDER...\n"
     "Uploads messages (.eml files, or the .eml files of folders) to the running service as one\n"
     "batch: every message goes to every recipient. The messages are packed into XDATA records,\n"
     "sent in parts under one transfer key (XDATA PUT) and released together (XDATA CMPL); the\n"
     "service then queues them. A message's campaign is its X-KOVA-Campaign header.\n"
     "  --to ADDR               a recipient (repeatable)\n"
     "  --recipients FILE       recipients, one per line\n"
     "  --from ADDR             envelope sender (default: each message's From: address)\n"
     "  --key KEY               transfer key, at most 40 characters (default: a new GUID)\n"
     "  --part-size BYTES       largest part (default 16777216); parts end between records\n"
     "  --create-campaign ID NAME  create the relay campaign first (XCMPN CREATE)\n"
     "Connection options (also for campaigns --remote); defaults from the database settings:\n"
     "  --server HOST           default ServerIP, or 127.0.0.1\n"
     "  --port N                default ServerPort\n"
     "  --user NAME             default AuthLoginId\n"
     "  --password-file FILE    the password's first line; else $KOVA_SMTP_PASSWORD, else\n"
     "                          AuthLoginPwd\n"
     "Progress goes to standard error, a summary to standard output.\n"},
    {"queue",
     "Usage: kova-admin [--config FILE] queue [--header] [--campaign CNO|ID] [--to ADDR]\n"
     "                  [--msgid ID]\n"
     "Usage: kova-admin [--config FILE] queue --summary\n"
     "Prints every send-queue row that matches the filters, tab-separated: cno, msgid, from, to,\n"
     "schedule, flag, position, length, msgsize (--header: a first line naming the columns;\n"
     "--to ignores letter case). --summary prints rows and bytes per campaign, the rows by\n"
     "how long they have been queued (<1m, 1m-1h, 1h-1d, >=1d) and the oldest row's age.\n"},
    {"status",
     "Usage: kova-admin [--config FILE] status\n"
     "Tells whether a service runs on this settings file (and its pid), where it listens, its\n"
     "command event, whether the sender program exists, the senders running, the queue by\n"
     "campaign with the oldest row's age, and the last events (with their English meaning).\n"},
    {"settings",
     "Usage: kova-admin [--config FILE] settings\n"
     "Prints every SMTP receiver setting (in the order the service applies them) and every\n"
     "GlobalConfig value, tab-separated: table, name, value. The password is masked.\n"},
    {"events",
     "Usage: kova-admin [--config FILE] events\n"
     "Prints every event-table row, tab-separated: time, source, category, type, description.\n"},
    {"show-message",
     "Usage: kova-admin [--config FILE] show-message CNO POSITION LENGTH SIZE\n"
     "Usage: kova-admin [--config FILE] show-message --msgid ID [--to ADDR]\n"
     "Prints the message that a queue row locates (campaign number, position, length and\n"
     "message size, as \"queue\" lists them), inflated from the campaign's messages.mqe\n"
     "exactly as the sender reads it; fails unless it inflates to exactly SIZE bytes.\n"
     "With --msgid the first queue row of that message id (and recipient) locates it.\n"},
    {"submit",
     "Usage: kova-admin [--config FILE] submit --from ADDR --to ADDR [OPTIONS]\n"
     "Adds a row to the submission table, which the running service composes into a message,\n"
     "queues and deletes; prints the row's number (sm_no).\n"
     "  --from ADDR, --from-name NAME   sender address and display name\n"
     "  --to ADDR, --to-name NAME       recipient address and display name\n"
     "  --subject TEXT\n"
     "  --html FILE, --text FILE        the HTML body and the plain-text body (UTF-8)\n"
     "  --attach FILE                   an attachment named after the file (at most two)\n"
     "  --header \"Name: value\"         an added header line (at most two)\n"
     "  --campaign ID                   a relay campaign ({XXXXXXXX-XXXX-...}); default none\n"
     "  --schedule \"YYYY-MM-DD HH:MM\"   when sending may start (local time); default at once\n"
     "  --charset NAME                  charset of the message (default utf-8)\n"
     "  --msgid ID                      message identifier (default: a new one)\n"
     "  --count N                       insert N copies, for load tests; one number per line\n"},
    {"sendlog",
     "Usage: kova-admin [--config FILE] sendlog CNO\n"
     "Prints the send log of campaign number CNO, oldest first, tab-separated: time, msgid, to,\n"
     "result (the smart host's reply code, 0 when there was none), description.\n"},
    {"command",
     "Usage: kova-admin [--config FILE] command [--timeout SECONDS] NAME [PARAM1 [PARAM2]]\n"
     "Adds a command-queue row (SMTP_SET_CONFIG, SMTP_STOP_SENDER, DELETE_CAMPAIGN,\n"
     "SMTP_TEST_SENDING), signals the service's command event and waits (10 s unless\n"
     "--timeout says otherwise) until the service has run it; prints the event rows it wrote.\n"
     "Exits 1 and withdraws the command when no service took it. The command event is the\n"
     "settings file's \"Command Event\", else a name made from the settings file's path, as\n"
     "the service makes it.\n"},
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

const char* HelpOf(const std::string& command) {
    for (const auto& h : kHelp)
        if (command == h.name) return h.text;
    return nullptr;
}

int ParseNumber(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < -2147483647L || value > 2147483647L)
        throw UsageError(std::string(what) + " must be a number, not \"" + text + "\"");
    return static_cast<int>(value);
}

struct Settings {
    std::string connString;
    std::string programFolder;
    std::string commandEvent;  // "Command Event", else derived from the settings file's path
    std::string senderProgram;
};

Settings ReadSettings(const std::string& path) {
    CSettingsFile file;
    if (!file.Load(path))
        throw std::runtime_error("cannot read the settings file " + path + ": " + file.Error());
    Settings s;
    s.connString = file.Get(settingname::kConnString).value_or("");
    if (s.connString.empty())
        throw std::runtime_error("the settings file " + path + " has no \"Conn String\"");
    s.programFolder = file.Get(settingname::kProgramFolder).value_or(platform::ExecutableFolder());
    s.commandEvent = file.Get(settingname::kCommandEvent).value_or(CommandEventNameFor(path));
    // As the service's launcher finds it.
    s.senderProgram =
        file.Get(settingname::kSenderProgram).value_or(s.programFolder + "/veduvudaz");
    return s;
}

// The SQLite file of the settings, or empty for another engine.
std::string SqliteFile(const Settings& s) {
    if (CDbConnection::EngineOf(s.connString) != DbEngine::SQLite) return {};
    std::filesystem::path file = s.connString.substr(std::strlen("sqlite:"));
    if (file.is_relative()) file = std::filesystem::path(s.programFolder) / file;
    return file.string();
}

// The folder of a SQLite file is made on the first init-db.
void MakeSqliteFolder(const Settings& s) {
    const std::filesystem::path file = SqliteFile(s);
    if (file.has_parent_path()) platform::MakeDirectories(file.parent_path().string());
}

// The database holds the SMTP password: init-db leaves a SQLite file made readable by
// others before (and its side files) to its owner alone.
void MakeSqliteFilesOwnerOnly(const Settings& s) {
    const std::string file = SqliteFile(s);
    if (file.empty()) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        platform::MakeOwnerOnly(file + suffix);
}

// The settings file names the database and, for PostgreSQL, often its password.
void WarnWhenReadableByOthers(const std::string& configPath) {
    if (platform::IsReadableByOthers(configPath))
        std::cerr << "kova-admin: warning: the settings file " << configPath
                  << " is readable by other users; it names the database and may hold its "
                     "password (chmod o-r "
                  << configPath << ")\n";
}

double ParseSeconds(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value > 0) || value > 86400)
        throw UsageError("--timeout takes seconds, more than 0 and at most 86400, not \"" + text +
                         "\"");
    return value;
}

int64_t ParseNumber64(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < 0)
        throw UsageError(std::string(what) + " must be a number of 0 or more, not \"" + text +
                         "\"");
    return value;
}

// The campaign's identifier comes from the database (0: mail without a campaign), the
// record from the campaign's store, read exactly as the sender reads it.
void ShowMessage(CDbAccess& db, const Settings& settings,
                 const std::vector<std::string>& operands) {
    const int cno = ParseNumber(operands[0], "CNO");
    const int64_t position = ParseNumber64(operands[1], "POSITION");
    const int64_t length = ParseNumber64(operands[2], "LENGTH");
    const int64_t size = ParseNumber64(operands[3], "SIZE");
    if (length > UINT32_MAX || size > UINT32_MAX)
        throw UsageError("LENGTH and SIZE must fit 32 bits");
    std::string campaignId = campaign::kNoCampaignId;
    if (cno != 0) {
        campaignId = db.CampaignGetId(cno);
        if (campaignId.empty())
            throw std::runtime_error("no campaign has the number " + operands[0]);
    }
    std::string message, error;
    if (!relay::ShowMessage(settings.programFolder + "/Campaign", campaignId, position,
                            static_cast<uint32_t>(length), static_cast<uint32_t>(size), message,
                            error))
        throw std::runtime_error(error);
    std::cout.write(message.data(), static_cast<std::streamsize>(message.size()));
}

// The message of the first queue row of a message id (and recipient).
void ShowMessageOfRow(CDbAccess& db, const Settings& settings, const dbops::QueueFilter& filter) {
    RecordsetPtr rows = dbops::SendQueueSelect(db, filter);
    if (!rows)
        throw std::runtime_error("no queue row has the message id \"" + *filter.msgId + "\"");
    ShowMessage(db, settings,
                {rows->GetString("sq_cno"), rows->GetString("sq_position"),
                 rows->GetString("sq_length"), rows->GetString("sq_msgsize")});
}

// Hands the command to the service and prints what it wrote; false when none took it.
bool SendCommand(CDbAccess& db, const Settings& settings, const std::vector<std::string>& operands,
                 double timeoutSeconds) {
    CCommandRequest request(settings.commandEvent,
                            std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000)));
    const CCommandRequest::Result result =
        request.Send(db, operands[0], operands.size() > 1 ? operands[1] : "",
                     operands.size() > 2 ? operands[2] : "");
    if (result.outcome != CCommandRequest::Outcome::Done) {
        std::cerr << "kova-admin: " << operands[0] << " was not run: " << result.detail << "\n";
        return false;
    }
    for (const auto& event : result.events) {
        std::cout << admin::FormatOleDate(event.time) << '\t' << event.source << '\t'
                  << event.category << '\t' << event.type << '\t' << OneLine(event.description);
        const std::string english = EventTextInEnglish(event.description);
        if (!english.empty()) std::cout << '\t' << english;
        std::cout << '\n';
    }
    if (result.events.empty()) std::cout << operands[0] << " was run; it wrote no event row.\n";
    return true;
}

// Options of the commands that talk to the running service.
struct ClientOptions {
    bool remote = false;
    std::optional<std::string> host, user, passwordFile;
    std::optional<int> port;
    admin::UploadOptions upload;
    std::vector<std::string> recipientFiles;
};

// Takes the option at args[i] (and its values) when it is a client option.
bool TakeClientOption(const std::vector<std::string>& args, size_t& i, ClientOptions& client) {
    const std::string& a = args[i];
    auto value = [&](int n = 1) -> const std::string& {
        if (i + n >= args.size()) throw UsageError(a + " needs " + std::to_string(n) + " value(s)");
        return args[++i];
    };
    if (a == "--remote") client.remote = true;
    else if (a == "--server") client.host = value();
    else if (a == "--port") client.port = ParseNumber(value(), "--port");
    else if (a == "--user") client.user = value();
    else if (a == "--password-file") client.passwordFile = value();
    else if (a == "--to") client.upload.recipients.push_back(value());
    else if (a == "--recipients") client.recipientFiles.push_back(value());
    else if (a == "--from") client.upload.sender = value();
    else if (a == "--key") client.upload.transferKey = value();
    else if (a == "--part-size") {
        client.upload.partSize = static_cast<uint64_t>(ParseNumber64(value(), "--part-size"));
        if (client.upload.partSize == 0) throw UsageError("--part-size must be more than 0");
    } else if (a == "--create-campaign") {
        if (i + 2 >= args.size()) throw UsageError("--create-campaign needs ID and NAME");
        client.upload.createCampaignId = args[++i];
        client.upload.createCampaignName = args[++i];
    } else {
        return false;
    }
    return true;
}

std::string FirstLineOf(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The service's address and login: the options, else the database's settings rows.
admin::SmtpEndpoint EndpointOf(CDbAccess& db, const ClientOptions& client) {
    std::map<std::string, std::string> settings;
    if (RecordsetPtr rows = db.SmtpConfigSelectAll())
        for (; !rows->IsEOF(); rows->MoveNext())
            settings[rows->GetString("s_attr_name")] = rows->GetString("s_attr_value");
    admin::SmtpEndpoint endpoint;
    endpoint.host = client.host.value_or(settings["ServerIP"].empty() ? "127.0.0.1" : settings["ServerIP"]);
    endpoint.port = static_cast<uint16_t>(client.port.value_or(
        settings["ServerPort"].empty() ? 6700 : ParseNumber(settings["ServerPort"], "ServerPort")));
    endpoint.user = client.user.value_or(settings["AuthLoginId"]);
    if (client.passwordFile)
        endpoint.password = FirstLineOf(*client.passwordFile);
    else if (const char* env = std::getenv("KOVA_SMTP_PASSWORD"))
        endpoint.password = env;
    else
        endpoint.password = settings["AuthLoginPwd"];
    return endpoint;
}

void Upload(const admin::SmtpEndpoint& endpoint, ClientOptions& client, const std::vector<std::string>& operands) {
    for (const auto& file : client.recipientFiles) {
        std::ifstream in(file);
        if (!in) throw std::runtime_error("cannot read " + file);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) client.upload.recipients.push_back(line);
        }
    }
    if (client.upload.recipients.empty()) throw UsageError("upload needs at least one recipient (--to or --recipients)");
    const std::vector<std::string> files = admin::CollectMessageFiles(operands);
    if (files.empty()) throw UsageError("no .eml file found");
    const admin::UploadSummary s = admin::UploadBatch(endpoint, client.upload, files, std::cerr);
    std::printf("Uploaded %zu messages as %zu records in %zu parts: %llu bytes in %.2f s (%.0f messages/s).\n",
                s.messages, s.records, s.parts, static_cast<unsigned long long>(s.bytes), s.seconds,
                s.seconds > 0 ? s.messages / s.seconds : 0.0);
}

bool TakeSubmit(const std::vector<std::string>& args, size_t& i, admin::SubmitOptions& submit) {
    try {
        return admin::TakeSubmitOption(args, i, submit);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

int Run(int argc, char** argv) {
    std::string configPath = CSettingsFile::kDefaultPath;
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    // Options before the command.
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--config" || a == "-c") {
            if (i + 1 >= args.size()) throw UsageError("--config needs a file name");
            configPath = args[++i];
        } else if (a.rfind("--config=", 0) == 0) {
            configPath = a.substr(9);
        } else if (a == "--") {
            ++i;
            break;
        } else {
            throw UsageError("unknown option " + a);
        }
    }
    if (i >= args.size()) throw UsageError("no command given");
    std::string command = args[i++];
    const char* help = HelpOf(command);
    if (!help) throw UsageError("unknown command \"" + command + "\"");

    // Options and operands of the command.
    std::vector<std::string> operands;
    bool anyName = false;
    bool summary = false;
    double timeoutSeconds = 10;
    CQueueReport::Options queue;
    dbops::QueueFilter byMessage;
    admin::CampaignOptions campaign;
    ClientOptions client;
    admin::SubmitOptions submit;
    bool optionsDone = false;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsDone || a.size() < 2 || a[0] != '-' || (a[1] >= '0' && a[1] <= '9')) {
            operands.push_back(a);
        } else if (a == "--") {
            optionsDone = true;
        } else if (a == "--help" || a == "-h") {
            std::cout << help;
            return 0;
        } else if ((command == "upload" || command == "campaigns") && TakeClientOption(args, i, client)) {
        } else if (command == "submit" && TakeSubmit(args, i, submit)) {
        } else if (command == "queue" && a == "--summary") {
            summary = true;
        } else if (command == "queue" && a == "--header") {
            queue.header = true;
        } else if ((command == "queue" || command == "show-message" || command == "command") &&
                   (a == "--campaign" || a == "--to" || a == "--msgid" || a == "--timeout")) {
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            const std::string& value = args[++i];
            if (command == "queue" && a == "--campaign")
                queue.campaign = value;
            else if (command == "queue" && a == "--to")
                queue.recipient = value;
            else if (command == "queue" && a == "--msgid")
                queue.msgId = value;
            else if (command == "show-message" && a == "--msgid")
                byMessage.msgId = value;
            else if (command == "show-message" && a == "--to")
                byMessage.recipient = value;
            else if (command == "command" && a == "--timeout")
                timeoutSeconds = ParseSeconds(value);
            else
                throw UsageError("unknown option " + a + " for " + command);
        } else if (command == "set-smtp" && a == "--any-name") {
            anyName = true;
        } else if (command == "add-campaign" && a == "--on") {
            campaign.on = 1;
        } else if (command == "add-campaign" && a == "--off") {
            campaign.on = 0;
        } else if (command == "add-campaign" && a == "--deleted") {
            campaign.deleted = true;
        } else if (command == "add-campaign" &&
                   (a == "--so-flag" || a.rfind("--so-flag=", 0) == 0)) {
            std::string value;
            if (a == "--so-flag") {
                if (i + 1 >= args.size()) throw UsageError("--so-flag needs a number");
                value = args[++i];
            } else {
                value = a.substr(10);
            }
            campaign.soFlag = ParseNumber(value, "--so-flag");
        } else {
            throw UsageError("unknown option " + a + " for " + command);
        }
    }

    size_t minArgs = 0, maxArgs = 0;
    if (command == "set-smtp" || command == "set-global") minArgs = maxArgs = 2;
    if (command == "add-campaign") minArgs = maxArgs = 3;
    if (command == "command") minArgs = 1, maxArgs = 3;
    if (command == "show-message") minArgs = maxArgs = byMessage.msgId ? 0 : 4;
    if (command == "sendlog") minArgs = maxArgs = 1;
    if (command == "upload") minArgs = 1, maxArgs = SIZE_MAX;
    if (operands.size() < minArgs || operands.size() > maxArgs)
        throw UsageError("wrong number of arguments for " + command + " (see kova-admin " +
                         command + " --help)");
    if (command == "submit") {
        try {
            admin::CompleteSubmitOptions(submit);
        } catch (const std::invalid_argument& e) {
            throw UsageError(e.what());
        }
    }

    if (command == "set-smtp" && !anyName) {
        // Refused before anything is written.
        if (std::string error = admin::SmtpSettingError(operands[0], operands[1]); !error.empty())
            throw UsageError(error);
    }
    if (command == "command" && !CCommandProc::IsKnownCommand(operands[0]))
        throw UsageError(
            "unknown command \"" + operands[0] +
            "\" (SMTP_SET_CONFIG, SMTP_STOP_SENDER, DELETE_CAMPAIGN, SMTP_TEST_SENDING)");

    Settings settings = ReadSettings(configPath);
    CDbAccess::SetBaseFolder(settings.programFolder);
    if (std::string error = ConnectionStringFormError(settings.connString); !error.empty())
        throw std::runtime_error(error);
    // Only init-db makes a database: any other command on a wrong path says so.
    if (command == "init-db") MakeSqliteFolder(settings);
    else
        CDbConnection::SetCreateMissingSqlite(false);
    CDbAccess db(settings.connString);
    db.Open();
    if (command != "init-db" && !dbops::DatabaseInitialised(db))
        throw std::runtime_error(kDatabaseNotInitialised);
    if (command == "init-db") {
        CreateOrUpgradeSchema(db);
        MakeSqliteFilesOwnerOnly(settings);
        WarnWhenReadableByOthers(configPath);
        std::string version;
        db.GetGlobalConfig("Version", version);
        std::cout << "Database ready (schema version " << version << ").\n";
    } else if (command == "set-smtp") {
        admin::SetSmtpSetting(db, operands[0], operands[1], anyName);
    } else if (command == "set-global") {
        admin::SetGlobalSetting(db, operands[0], operands[1]);
    } else if (command == "add-campaign") {
        int type = ParseNumber(operands[1], "TYPE");
        std::cout << admin::AddCampaign(db, operands[0], type, operands[2], campaign) << "\n";
    } else if (command == "queue" && summary) {
        CQueueReport::PrintSummary(db, std::cout);
    } else if (command == "queue") {
        CQueueReport::PrintRows(db, queue, std::cout);
    } else if (command == "status") {
        CServiceStatus::PrintStatus(
            db, {configPath, settings.programFolder, settings.commandEvent, settings.senderProgram},
            std::cout);
    } else if (command == "settings") {
        CServiceStatus::PrintSettings(db, std::cout);
    } else if (command == "campaigns" && !client.remote) {
        admin::ListRelayCampaigns(db, std::cout);
    } else if (command == "campaigns") {
        admin::SmtpEndpoint endpoint = EndpointOf(db, client);
        db.Close();
        for (const auto& [id, name] : admin::ListRemoteCampaigns(endpoint)) std::cout << id << '\t' << name << '\n';
    } else if (command == "upload") {
        admin::SmtpEndpoint endpoint = EndpointOf(db, client);
        db.Close();
        Upload(endpoint, client, operands);
    } else if (command == "events") {
        admin::ListEvents(db, std::cout);
    } else if (command == "show-message" && byMessage.msgId) {
        ShowMessageOfRow(db, settings, byMessage);
    } else if (command == "show-message") {
        ShowMessage(db, settings, operands);
    } else if (command == "submit") {
        admin::SubmitMessages(db, submit, std::cout);
    } else if (command == "sendlog") {
        CSendLogList::Print(db, ParseNumber(operands[0], "CNO"), std::cout);
    } else if (command == "command") {
        if (!SendCommand(db, settings, operands, timeoutSeconds)) return 1;
    }
    db.Close();
    std::cout.flush();
    return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "kova-admin: " << OneLine(e.what()) << " (try kova-admin --help)\n";
        return 2;
    } catch (const CDbError& e) {
        std::cerr << "kova-admin: database error (" << e.Source()
                  << "): " << OneLine(e.Description().empty() ? e.ErrorMessage() : e.Description())
                  << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "kova-admin: " << OneLine(e.what()) << "\n";
        return 1;
    }
}
