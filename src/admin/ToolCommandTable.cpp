// The table of kova-admin's commands: their usage lines, help texts, options, operand
// counts and work.
#include <cstdint>
#include <string>

#include "admin/ToolArguments.h"
#include "admin/ToolCommand.h"
#include "admin/ToolHandlers.h"

namespace admin {

namespace {

// kUsageHead and kUsageTail bracket the command summaries in ToolUsage. The head ends with
// "Commands:\n", so the first summary starts on its own line.
constexpr const char* kUsageHead =
    "Usage: kova-admin [--config FILE] COMMAND [ARGS...]\n"
    "\n"
    "Administers the KOVA Zozadu database named by \"Conn String\" in the settings file\n"
    "(default /etc/kova-zozadu/4.0/system.conf).\n"
    "\n"
    "Commands:\n";

// The tail starts with "\n" because every summary already ends with a line end, which leaves one
// empty line after the list.
constexpr const char* kUsageTail =
    "\n"
    "Run 'kova-admin COMMAND --help' for the options of a command, 'kova-admin --version' for\n"
    "the version.\n";

// The init-db entry is the only one with makesDatabase set. RunToolCommand therefore calls
// MakeSqliteFolder for it and skips the initialised-database test. Its entry leaves operands at
// {0, 0} and takeOption empty, so it takes neither.
constexpr const char* kInitDbHelp =
    "Usage: kova-admin [--config FILE] init-db\n"
    "Creates the tables that are missing and adds the default settings that are missing\n"
    "(ServerPort 6700, ListenAllowIPs a127.0.0.1, ..., GlobalConfig Version). Values that\n"
    "exist are never changed, so it is safe to run on every start.\n";

// --any-name is read by TakeSetSmtpOption and makes CheckSmtpSetting return without consulting
// SmtpSettingError, so a name outside the printed list is accepted. The entry fixes the operands
// at exactly NAME and VALUE.
constexpr const char* kSetSmtpHelp =
    "Usage: kova-admin [--config FILE] set-smtp [--any-name] NAME VALUE\n"
    "Inserts or replaces an SMTP receiver setting: ServerIP, ServerPort, Listen, ListenAllowIPs,\n"
    "ListenDenyIPs, AuthType, AuthLoginId, AuthLoginPwd, KeepLogDay, EventKeepLogDay,\n"
    "MaxMessageSize, MaxXdataSize, MaxConnections, MaxConnectionsPerAddress, "
    "MaxConnectionsPerNetwork. --any-name stores\n"
    "a name that is not in this list.\n"
    "The service applies it at start or on the command SMTP_SET_CONFIG.\n";

// set-global's entry has no takeOption, so any option other than --help, -h or -- is reported as
// unknown. NAME and VALUE are exactly two operands.
constexpr const char* kSetGlobalHelp =
    "Usage: kova-admin [--config FILE] set-global NAME VALUE\n"
    "Inserts or replaces a GlobalConfig value (Version, RelayCampaignKeepLogDay, ...).\n";

// The bracketed options are read by TakeAddCampaignOption, which also accepts --so-flag=N. ID,
// TYPE and NAME are exactly three operands, so a NAME with blanks must be passed as one quoted
// argument.
constexpr const char* kAddCampaignHelp =
    "Usage: kova-admin [--config FILE] add-campaign [--on|--off] [--so-flag N] [--deleted] ID "
    "TYPE NAME\n"
    "Creates a campaign with the identifier ID ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}), the\n"
    "type number TYPE (2 = relay campaign) and NAME, and its send-log table; prints its number.\n"
    "Relay campaigns are switched on and other campaigns off unless --on or --off says "
    "otherwise.\n"
    "--so-flag sets the campaign's flag bits; --deleted marks it as deleted.\n";

// campaigns takes no operands. Its options come from TakeClientOption, the same reader as
// upload's, so every upload option is read here too.
constexpr const char* kCampaignsHelp =
    "Usage: kova-admin [--config FILE] campaigns\n"
    "Usage: kova-admin [--config FILE] campaigns [--remote [CONNECTION OPTIONS]]\n"
    "Prints every campaign not marked deleted after a header line, tab-separated: number,\n"
    "identifier, name, type (2 = relay), state (on, or off: paused), queued rows, of them\n"
    "deferred (waiting for another attempt) and held, delivered and failed results (the send\n"
    "log), and the last activity (the newest queued row or result). With --remote the relay\n"
    "campaigns come from the running service (XCMPN LIST) instead, as identifier, name.\n";

// One text serves delete, hold, release and retry, which share TakeQueueActionOption and
// CheckQueueAction. The selectors are options rather than operands, so these entries keep the
// operand count at zero. Each selector may be given once and must not be empty, and
// CheckQueueAction refuses a line with none.
constexpr const char* kQueueActionHelp =
    "Usage: kova-admin [--config FILE] delete [--yes] SELECTORS\n"
    "Usage: kova-admin [--config FILE] hold [--yes] SELECTORS\n"
    "Usage: kova-admin [--config FILE] release [--yes] SELECTORS\n"
    "Usage: kova-admin [--config FILE] retry [--yes] SELECTORS\n"
    "Acts on the send-queue rows that match every selector given (at least one):\n"
    "  --message ID        the message identifier (sq_msgid), exactly\n"
    "  --campaign CNO|ID   the campaign's number or identifier\n"
    "  --recipient ADDR    the recipient address, without regard to letter case\n"
    "  --domain DOMAIN     the recipient's domain, without regard to letter case\n"
    "  --node NODE         the node whose message store holds the message (sq_node)\n"
    "delete removes the rows (their messages are never sent); hold keeps every sender from\n"
    "taking them until release; retry makes them due now (the next attempt comes at the\n"
    "sender's next look at the queue, without waiting for the retry delay).\n"
    "Prints how many rows changed and writes an event row. For more than one row it asks\n"
    "first on the terminal; --yes (-y) does not ask. Without a terminal and without --yes it\n"
    "changes nothing and exits 1. Rows a running sender has taken (in flight) are left alone\n"
    "and counted: their results are committed as they come.\n";

// Shared by pause and resume, whose entries take exactly one operand and no options.
constexpr const char* kPauseHelp =
    "Usage: kova-admin [--config FILE] pause CAMPAIGN\n"
    "Usage: kova-admin [--config FILE] resume CAMPAIGN\n"
    "Switches the campaign (its number or its identifier) off or on (Campaign.c_on) and\n"
    "writes an event row. No sender takes a row of a paused campaign and the service starts\n"
    "no sender for it; rows a running sender had taken before the pause are still finished\n"
    "(the count is printed). Its queue waits until resume.\n";

// progress takes exactly one operand, the campaign, and no options.
constexpr const char* kProgressHelp =
    "Usage: kova-admin [--config FILE] progress CAMPAIGN\n"
    "Prints how far the campaign (its number or its identifier) has got, one figure a line,\n"
    "\"name:<tab>value\": queued, due (not held, scheduled now or before), held, in flight (taken\n"
    "by a running sender), deferred (waiting for another attempt) with the most common reply\n"
    "classes of their last attempts, the results by reply class (as sendlog --summary),\n"
    "delivered, failed, the rates of the last 10 minutes and of the last hour, and the next\n"
    "attempt.\n";

// The listed options are read by TakeClientOption: --to and --recipients accumulate,
// --create-campaign consumes the two following arguments, and --part-size goes through
// ParseNumber64 and must not be 0. The entry asks for at least one FILE|FOLDER operand and has no
// upper bound (kAny).
constexpr const char* kUploadHelp =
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
    "Progress goes to standard error, a summary to standard output.\n";

// status, like settings and events, has no takeOption and an operand count of {0, 0}.
constexpr const char* kStatusHelp =
    "Usage: kova-admin [--config FILE] status\n"
    "Tells whether a service runs on this settings file (and its pid), where it listens, its\n"
    "command event, whether the sender program exists, the senders running, the queue by\n"
    "campaign with the oldest row's age, and the last events (with their English meaning).\n"
    "Senders count while they hold their campaign's lease. Exits 1 when no service runs on\n"
    "the settings file or the database cannot be read.\n";

constexpr const char* kSettingsHelp =
    "Usage: kova-admin [--config FILE] settings\n"
    "Prints the value in effect of every setting, tab-separated: table (file: the settings\n"
    "file, smtp: the SMTP receiver rows in the order the service applies them, global:\n"
    "GlobalConfig), name, value, and where the value comes from (file, database, default).\n"
    "Passwords and the connection string show \"(set)\", never their text.\n";

// check is one of the two entries with runWithoutDatabase, dkim being the other. RunToolCommand
// therefore neither reads the settings file nor opens a database for it, and hands the settings
// path to the work itself.
constexpr const char* kCheckHelp =
    "Usage: kova-admin [--config FILE] check\n"
    "Checks the settings file as the service and the sender do at start (lines that are not\n"
    "Name=Value, unknown names with the nearest known one, values that do not parse or are\n"
    "out of range), then the SMTP receiver rows and GlobalConfig values of its database.\n"
    "Prints one line per problem (\"FILE:LINE: error: ...\" or \"warning: ...\"); exits 0\n"
    "when there is no error (warnings alone pass), 1 otherwise.\n";

// The filters are read by TakeQueueOption. --campaign, --to and --msgid go through
// TakeSharedValue, so each needs a following value, and a later one of the same name replaces the
// earlier.
constexpr const char* kQueueHelp =
    "Usage: kova-admin [--config FILE] queue [--header] [--campaign CNO|ID] [--to ADDR]\n"
    "                  [--msgid ID]\n"
    "Usage: kova-admin [--config FILE] queue --summary\n"
    "Prints every send-queue row that matches the filters, tab-separated: cno, msgid, from, to,\n"
    "schedule, flag, position, length, msgsize (--header: a first line naming the columns;\n"
    "--to ignores letter case). --summary prints rows and bytes per campaign, the rows by\n"
    "how long they have been queued (<1m, 1m-1h, 1h-1d, >=1d) and the oldest row's age.\n";

constexpr const char* kEventsHelp =
    "Usage: kova-admin [--config FILE] events\n"
    "Prints every event-table row, tab-separated: time, source, category, type, description.\n";

// --since is read by TakeRejectsOption, which hands DATE to ParseSince. If it is given twice, the
// later one wins.
constexpr const char* kRejectsHelp =
    "Usage: kova-admin [--config FILE] rejects [--since DATE]\n"
    "Prints the input the service refused, oldest first (from DATE on: \"YYYY-MM-DD\" or\n"
    "\"YYYY-MM-DD HH:MM[:SS]\", local time), tab-separated: time, source (SendMessage: a\n"
    "submitted row; XDATA: a record of an uploaded batch), reason, sm_no, file, offset,\n"
    "campaign, msgid, from, to, subject, schedule. Control characters are shown escaped.\n";

// The 10 s default is ToolArguments::timeoutSeconds, and ParseSeconds accepts more than 0 up to
// 86400. NAME plus up to two parameters gives the entry's operand count of {1, 3}.
// CheckServiceCommand refuses a NAME that CCommandProc::IsKnownCommand does not know, and its
// message names the four commands listed here.
constexpr const char* kCommandHelp =
    "Usage: kova-admin [--config FILE] command [--timeout SECONDS] [--node NODE] NAME [PARAM1\n"
    "       [PARAM2]]\n"
    "Adds a command-queue row (SMTP_SET_CONFIG, SMTP_STOP_SENDER, DELETE_CAMPAIGN,\n"
    "SMTP_TEST_SENDING), signals the service's command event and waits (10 s unless\n"
    "--timeout says otherwise) until the service has run it; prints the event rows it wrote.\n"
    "Without --node every live node of the database runs it once (the services of other\n"
    "machines find it within 5 s); with --node only that node does.\n"
    "Exits 1 and withdraws the command when no service took it. The command event is the\n"
    "settings file's \"Command Event\", else a name made from the settings file's path, as\n"
    "the service makes it.\n";

// The first form needs four operands. With --msgid, the entry's noneWithMsgId makes
// CheckOperandCount demand none, and --to is then the only other option TakeShowMessageOption
// keeps.
constexpr const char* kShowMessageHelp =
    "Usage: kova-admin [--config FILE] show-message CNO POSITION LENGTH SIZE\n"
    "Usage: kova-admin [--config FILE] show-message --msgid ID [--to ADDR]\n"
    "Prints the message that a queue row locates (campaign number, position, length and\n"
    "message size, as \"queue\" lists them), inflated from the campaign's messages.mqe\n"
    "exactly as the sender reads it; fails unless it inflates to exactly SIZE bytes.\n"
    "With --msgid the first queue row of that message id (and recipient) locates it.\n";

// The option text describes TakeSubmitOption. TakeSubmissionOption and CompleteSubmission turn its
// std::invalid_argument into UsageError. CompleteSubmission runs as the entry's check, before the
// settings file is read, so a body or attachment file that cannot be read fails before any
// database is opened.
constexpr const char* kSubmitHelp =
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
    "  --count N                       insert N copies, for load tests; one number per line\n";

// sendlog takes exactly one operand. --summary is read by TakeSendLogOption and sets the same
// ToolArguments::summary flag as queue --summary.
constexpr const char* kSendLogHelp =
    "Usage: kova-admin [--config FILE] sendlog CAMPAIGN [--summary]\n"
    "Prints the send log of the campaign (its number or its identifier), oldest first,\n"
    "tab-separated: time, msgid, to, result (the host's reply code, 0 when there was none),\n"
    "description, reply class (\"-\" for rows written before classes).\n"
    "  --summary   one line per reply class: results delivered and failed (the send log) and\n"
    "              deferred (queued rows waiting for another attempt), then the totals.\n"
    "Reply classes: delivered, invalid-recipient, mailbox-full, message-too-big, blocked, policy,\n"
    "server-trouble, connection, dns, tls, other.\n";

// The three options are read by TakeSetHeadersOption, each into its own std::optional, and a
// repeat replaces the earlier value. CheckSetHeaders, the entry's check, refuses the command when
// CampaignHeaderOptions::SetsAny reports nothing to set.
constexpr const char* kSetCampaignHeadersHelp =
    "Usage: kova-admin [--config FILE] set-campaign-headers CAMPAIGN [--unsubscribe URL]\n"
    "                  [--mailto ADDRESS] [--feedback-id VALUE]\n"
    "Stores the headers the sender puts on each message of the campaign (its number or its\n"
    "identifier); values not named stay as they are.\n"
    "  --unsubscribe URL    one-click unsubscribe: List-Unsubscribe <URL> and\n"
    "                       List-Unsubscribe-Post. An https:// URL with a host, at most 512\n"
    "                       octets; {msgid}, {recipient} and {campaign} in it are replaced by\n"
    "                       the message's values, percent-encoded.\n"
    "  --mailto ADDRESS     an address (local@domain) added as <mailto:ADDRESS> beside the URL\n"
    "  --feedback-id VALUE  Feedback-ID: VALUE, printable without blanks, at most 200 octets\n"
    "                       (usually a:b:c:SenderId); {campaign} is replaced by the campaign's\n"
    "                       identifier.\n"
    "A value the sender would refuse is not stored (exit status 1). The values are the\n"
    "GlobalConfig rows UnsubscribeUrl_CNO, UnsubscribeMailto_CNO and FeedbackId_CNO, where a\n"
    "front end may write them too; the sender checks them again before it sends.\n";

// TakeClearHeadersOption only sets flags and takes no values. The entry has no check, so a line
// that names none of the options passes the argument checks.
constexpr const char* kClearCampaignHeadersHelp =
    "Usage: kova-admin [--config FILE] clear-campaign-headers CAMPAIGN [--unsubscribe]\n"
    "                  [--mailto] [--feedback-id]\n"
    "Removes the named header values of the campaign (its number or its identifier); all of\n"
    "them when none is named. --unsubscribe removes the mailto address too.\n";

// campaign-headers takes exactly one operand and no options.
constexpr const char* kCampaignHeadersHelp =
    "Usage: kova-admin [--config FILE] campaign-headers CAMPAIGN\n"
    "Prints the header values of the campaign (its number or its identifier), one per line,\n"
    "tab-separated: GlobalConfig name, value (empty when not set). Exits 1 and says why when\n"
    "the sender would refuse them.\n";
// --check, --algorithm, --bits and --out are read by TakeDkimOption. --algorithm must satisfy
// dkim::ParseAlgorithm, and --bits must lie between dkim::kMinRsaBits and 8192. The entry uses
// runWithoutDatabase, so no database is opened, and both forms need exactly two operands.
constexpr const char* kDkimHelp =
    "Usage: kova-admin [--config FILE] dkim DOMAIN SELECTOR [--algorithm ALG] [--bits N]\n"
    "                  [--out FOLDER]\n"
    "Usage: kova-admin [--config FILE] dkim --check DOMAIN SELECTOR\n"
    "Makes a DKIM signing key: writes the private key to\n"
    "FOLDER/SELECTOR._domainkey.DOMAIN.pem (mode 0600; an existing file is never replaced)\n"
    "and prints the key table line and the DNS TXT record to publish.\n"
    "  --algorithm ALG   rsa-sha256 (default) or ed25519-sha256\n"
    "  --bits N          RSA key size, 2048 (default) to 8192\n"
    "  --out FOLDER      where the key file goes (default: the current folder)\n"
    "--check signs a sample with the key of DOMAIN and SELECTOR in the settings file's\n"
    "\"DKIM Key Table\" and verifies it with the key's public half; exits 0 when it verifies.\n";

// No vector's size exceeds SIZE_MAX, so as an operand maximum this sets no upper limit, as
// upload's count uses it.
constexpr size_t kAny = SIZE_MAX;

// Designated initializers must follow ToolCommand's member order. A member left out keeps its
// default: without .operands an entry takes no operands, without .takeOption it refuses every
// option, and without .check it goes straight to the work. Each entry sets exactly one of run and
// runWithoutDatabase, and the array order is the order ToolUsage prints.
constexpr ToolCommand kCommands[] = {
    {.name = "init-db",
     .summary =
         "  init-db                      create or upgrade the schema and seed the defaults\n",
     .help = kInitDbHelp,
     .run = RunInitDb,
     .makesDatabase = true},
    {.name = "set-smtp",
     .summary = "  set-smtp NAME VALUE          set an SMTP receiver setting\n",
     .help = kSetSmtpHelp,
     .operands = {2, 2},
     .takeOption = TakeSetSmtpOption,
     .check = CheckSmtpSetting,
     .run = RunSetSmtp},
    {.name = "set-global",
     .summary = "  set-global NAME VALUE        set a GlobalConfig value\n",
     .help = kSetGlobalHelp,
     .operands = {2, 2},
     .run = RunSetGlobal},
    {.name = "add-campaign",
     .summary = "  add-campaign ID TYPE NAME    create a campaign and print its number\n",
     .help = kAddCampaignHelp,
     .operands = {3, 3},
     .takeOption = TakeAddCampaignOption,
     .run = RunAddCampaign},
    {.name = "campaigns",
     .summary = "  campaigns [--remote]         list the campaigns with their state and totals\n",
     .help = kCampaignsHelp,
     .takeOption = TakeClientOption,
     .run = RunCampaigns},
    {.name = "upload",
     .summary = "  upload --to ADDR FILE...     upload .eml files as one batch over SMTP (XDATA)\n",
     .help = kUploadHelp,
     .operands = {1, kAny},
     .takeOption = TakeClientOption,
     .run = RunUpload},
    {.name = "status",
     .summary =
         "  status                       is the service running, the queue, the last events\n",
     .help = kStatusHelp,
     .run = RunStatus},
    {.name = "settings",
     .summary =
         "  settings                     print every setting in effect and where it comes from\n",
     .help = kSettingsHelp,
     .run = RunSettings},
    {.name = "check",
     .summary =
         "  check                        check the settings file and the database settings\n",
     .help = kCheckHelp,
     .runWithoutDatabase = RunCheck},
    {.name = "queue",
     .summary =
         "  queue [--summary] [FILTERS]  print the send queue, or its shape by campaign and age\n",
     .help = kQueueHelp,
     .takeOption = TakeQueueOption,
     .run = RunQueue},
    {.name = "delete",
     .summary = "  delete SELECTORS [--yes]     delete queued mail by --message, --campaign,\n"
                "                               --recipient or --domain\n",
     .help = kQueueActionHelp,
     .takeOption = TakeQueueActionOption,
     .check = CheckQueueAction,
     .run = RunDelete},
    {.name = "hold",
     .summary = "  hold SELECTORS [--yes]       keep queued mail from being sent until release\n",
     .help = kQueueActionHelp,
     .takeOption = TakeQueueActionOption,
     .check = CheckQueueAction,
     .run = RunHold},
    {.name = "release",
     .summary = "  release SELECTORS [--yes]    let held mail be sent again\n",
     .help = kQueueActionHelp,
     .takeOption = TakeQueueActionOption,
     .check = CheckQueueAction,
     .run = RunRelease},
    {.name = "retry",
     .summary = "  retry SELECTORS [--yes]      make queued mail due now\n",
     .help = kQueueActionHelp,
     .takeOption = TakeQueueActionOption,
     .check = CheckQueueAction,
     .run = RunRetry},
    {.name = "pause",
     .summary = "  pause CAMPAIGN               switch a campaign off: nothing of it is sent\n",
     .help = kPauseHelp,
     .operands = {1, 1},
     .run = RunPause},
    {.name = "resume",
     .summary = "  resume CAMPAIGN              switch a campaign on again\n",
     .help = kPauseHelp,
     .operands = {1, 1},
     .run = RunResume},
    {.name = "progress",
     .summary = "  progress CAMPAIGN            queued, due, deferred, delivered, failed, rate\n",
     .help = kProgressHelp,
     .operands = {1, 1},
     .run = RunProgress},
    {.name = "events",
     .summary = "  events                       print the event table\n",
     .help = kEventsHelp,
     .run = RunEvents},
    {.name = "rejects",
     .summary = "  rejects [--since DATE]       print refused submitted rows and batch records\n",
     .help = kRejectsHelp,
     .takeOption = TakeRejectsOption,
     .run = RunRejects},
    {.name = "command",
     .summary =
         "  command NAME [P1 [P2]]       hand a command to the service and wait for its result\n",
     .help = kCommandHelp,
     .operands = {1, 3},
     .takeOption = TakeCommandOption,
     .check = CheckServiceCommand,
     .run = RunCommand},
    {.name = "show-message",
     .summary = "  show-message CNO POS LEN SIZE print a stored message as the sender reads it\n"
                "  show-message --msgid ID      the same for the queue row of a message id\n",
     .help = kShowMessageHelp,
     .operands = {.min = 4, .max = 4, .noneWithMsgId = true},
     .takeOption = TakeShowMessageOption,
     .run = RunShowMessage},
    {.name = "submit",
     .summary =
         "  submit --from ADDR --to ADDR ...  add a row of submitted mail; print its number\n",
     .help = kSubmitHelp,
     .takeOption = TakeSubmissionOption,
     .check = CompleteSubmission,
     .run = RunSubmit},
    {.name = "sendlog",
     .summary = "  sendlog CAMPAIGN [--summary] print the send log of a campaign (number or\n"
                "                               identifier), or its results by reply class\n",
     .help = kSendLogHelp,
     .operands = {1, 1},
     .takeOption = TakeSendLogOption,
     .run = RunSendLog},
    {.name = "set-campaign-headers",
     .summary = "  set-campaign-headers CAMPAIGN --unsubscribe URL ...  set the unsubscribe and\n"
                "                               Feedback-ID headers of a campaign's messages\n",
     .help = kSetCampaignHeadersHelp,
     .operands = {1, 1},
     .takeOption = TakeSetHeadersOption,
     .check = CheckSetHeaders,
     .run = RunSetCampaignHeaders},
    {.name = "clear-campaign-headers",
     .summary = "  clear-campaign-headers CAMPAIGN  remove them\n",
     .help = kClearCampaignHeadersHelp,
     .operands = {1, 1},
     .takeOption = TakeClearHeadersOption,
     .run = RunClearCampaignHeaders},
    {.name = "campaign-headers",
     .summary = "  campaign-headers CAMPAIGN    print them\n",
     .help = kCampaignHeadersHelp,
     .operands = {1, 1},
     .run = RunCampaignHeaders},
    {.name = "dkim",
     .summary = "  dkim DOMAIN SELECTOR         make a DKIM key and print its DNS record\n"
                "  dkim --check DOMAIN SELECTOR sign and verify a sample with a key of the table\n",
     .help = kDkimHelp,
     .operands = {2, 2},
     .takeOption = TakeDkimOption,
     .runWithoutDatabase = RunDkim},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run of the program.
std::span<const ToolCommand> ToolCommands() { return kCommands; }

// Each summary brings its own indent and line end, and some span two lines, so plain concatenation
// lays out the list.
std::string ToolUsage() {
    std::string usage = kUsageHead;
    for (const ToolCommand& command : kCommands) usage += command.summary;
    return usage + kUsageTail;
}

}  // namespace admin
