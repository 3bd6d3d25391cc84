#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin/AdminCommands.h"
#include "admin/BatchUpload.h"
#include "admin/CampaignHeaderAdmin.h"
#include "admin/DkimTool.h"
#include "admin/QueueActions.h"
#include "admin/QueueReport.h"
#include "admin/SubmitMessage.h"
#include "db/DbOperatorQueries.h"

// The command line of kova-admin after the command's name: its operands and the options of
// every command, read by the rules of the command's table entry (ToolCommand).
namespace admin {

struct ToolCommand;

// A command line the tool cannot act on: exit status 2 and a pointer to --help.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Options of the commands that talk to the running service (upload, campaigns --remote).
struct ClientOptions {
    bool remote = false;
    std::optional<std::string> host, user, passwordFile;
    std::optional<int> port;
    UploadOptions upload;
    std::vector<std::string> recipientFiles;
};

struct ToolArguments {
    bool help = false;  // --help came before anything wrong; nothing after it was read
    std::vector<std::string> operands;
    bool anyName = false;           // set-smtp
    CampaignOptions campaign;       // add-campaign
    bool summary = false;           // queue, sendlog
    CQueueReport::Options queue;    // queue
    dbops::QueueFilter byMessage;   // show-message
    double timeoutSeconds = 10;     // command
    std::string node;               // command: the one node to run it; empty: every node
    ClientOptions client;           // upload, campaigns
    SubmitOptions submit;           // submit
    CampaignHeaderOptions headers;  // set-campaign-headers, clear-campaign-headers
    std::optional<double> since;    // rejects
    DkimOptions dkim;               // dkim
    QueueActionOptions queueAction;  // delete, hold, release, retry
};

// Reads args[first...] for the command. "--" ends the options; a lone "-" and a negative
// number are operands. Throws UsageError for an option the command does not take.
ToolArguments ReadToolArguments(const ToolCommand& command, const std::vector<std::string>& args,
                                size_t first);

// The options of each command: each takes the option at args[i] (and its values, moving i
// past them) and returns true, or returns false when the command has no such option.
bool TakeSetSmtpOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments);
bool TakeAddCampaignOption(const std::vector<std::string>& args, size_t& i,
                           ToolArguments& arguments);
bool TakeQueueOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments);
bool TakeShowMessageOption(const std::vector<std::string>& args, size_t& i,
                           ToolArguments& arguments);
bool TakeSendLogOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments);
bool TakeCommandOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments);
bool TakeClientOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments);
bool TakeSetHeadersOption(const std::vector<std::string>& args, size_t& i,
                          ToolArguments& arguments);
bool TakeClearHeadersOption(const std::vector<std::string>& args, size_t& i,
                            ToolArguments& arguments);
bool TakeDkimOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments);
bool TakeSubmissionOption(const std::vector<std::string>& args, size_t& i,
                          ToolArguments& arguments);
bool TakeRejectsOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments);
bool TakeQueueActionOption(const std::vector<std::string>& args, size_t& i,
                           ToolArguments& arguments);

// Checks made before the settings file is read; each throws UsageError (submit's also
// std::runtime_error for a named file it cannot read).
void CheckSmtpSetting(ToolArguments& arguments);     // set-smtp without --any-name
void CompleteSubmission(ToolArguments& arguments);   // submit (reads the named files too)
void CheckServiceCommand(ToolArguments& arguments);  // command
void CheckSetHeaders(ToolArguments& arguments);      // set-campaign-headers
void CheckQueueAction(ToolArguments& arguments);     // delete, hold, release, retry

// Numbers of the command line; UsageError names what when the text is not one.
int ParseNumber(const std::string& text, const char* what);
int64_t ParseNumber64(const std::string& text, const char* what);  // 0 or more
double ParseSeconds(const std::string& text);                      // --timeout

}  // namespace admin
