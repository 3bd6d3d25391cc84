/*
 * Reads the part of kova-admin's command line after the command's name into one ToolArguments that
 * every command shares. ReadToolArguments walks the arguments once and sorts operands from
 * options. It hands each option to the command's Take...Option function, which consumes the
 * option's values by advancing the caller's index i. The Check and Complete functions run later,
 * from the table's check slot, once the operand count has been verified. The number parsers turn
 * bad text into UsageError, and the submit wrappers do the same with the submit code's
 * std::invalid_argument.
 */
#include "admin/ToolArguments.h"

#include <cerrno>
#include <cstdlib>

#include "admin/RejectList.h"
#include "admin/ToolCommand.h"
#include "config/SettingsFile.h"
#include "ops/CommandProc.h"

namespace admin {

namespace {

// "-" alone and negative numbers are operands.
bool LooksLikeOption(const std::string& arg) {
    // Example: "-v" and "--to" are options, while "-", "-5" and "-1.5" are operands because a
    // digit follows the dash. "--" also counts as an option here, and the caller handles it.
    return arg.size() >= 2 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// queue, show-message and command spell their valued options alike, and a missing value is
// reported before an option the command does not take. The value, or none when args[i] is
// not one of these options.
std::optional<std::string> TakeSharedValue(const std::vector<std::string>& args, size_t& i) {
    // i is moved past the value only when one is taken. For any other option nothing is consumed,
    // so the caller can go on to test the option itself.
    const std::string& option = args[i];
    if (option != "--campaign" && option != "--to" && option != "--msgid" &&
        option != "--timeout" && option != "--node")
        return std::nullopt;
    if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
    return args[++i];
}

}  // namespace

ToolArguments ReadToolArguments(const ToolCommand& command, const std::vector<std::string>& args,
                                size_t first) {
    ToolArguments arguments;
    bool optionsDone = false;
    // i is shared with takeOption, which advances it past the values it consumes, so the ++i here
    // steps to the next unread argument.
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After "--", every argument is an operand, even "-x" or another "--".
        if (optionsDone || !LooksLikeOption(arg)) {
            arguments.operands.push_back(arg);
        } else if (arg == "--") {
            optionsDone = true;
        } else if (arg == "--help" || arg == "-h") {
            // --help stops the walk at once, so later arguments are never looked at, even invalid
            // ones.
            arguments.help = true;
            return arguments;
        } else if (!command.takeOption || !command.takeOption(args, i, arguments)) {
            throw UsageError("unknown option " + arg + " for " + command.name);
        }
    }
    return arguments;
}

bool TakeSetSmtpOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments) {
    if (args[i] != "--any-name") return false;
    arguments.anyName = true;
    return true;
}

bool TakeAddCampaignOption(const std::vector<std::string>& args, size_t& i,
                           ToolArguments& arguments) {
    const std::string& option = args[i];
    CampaignOptions& campaign = arguments.campaign;
    if (option == "--on") {
        // --on and --off write the same field, so the last one given wins.
        campaign.on = 1;
    } else if (option == "--off") {
        campaign.on = 0;
    } else if (option == "--deleted") {
        campaign.deleted = true;
    } else if (option == "--so-flag") {
        if (i + 1 >= args.size()) throw UsageError("--so-flag needs a number");
        campaign.soFlag = ParseNumber(args[++i], "--so-flag");
    } else if (option.rfind("--so-flag=", 0) == 0) {
        campaign.soFlag = ParseNumber(option.substr(10), "--so-flag");
    } else {
        return false;
    }
    return true;
}

bool TakeQueueOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments) {
    const std::string& option = args[i];
    if (option == "--summary") {
        arguments.summary = true;
    } else if (option == "--header") {
        arguments.queue.header = true;
    } else if (std::optional<std::string> value = TakeSharedValue(args, i)) {
        if (option == "--campaign")
            arguments.queue.campaign = *value;
        else if (option == "--to")
            arguments.queue.recipient = *value;
        else if (option == "--msgid")
            arguments.queue.msgId = *value;
        else
            return false;
    } else {
        return false;
    }
    return true;
}

bool TakeDkimOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments) {
    const std::string& option = args[i];
    DkimOptions& dkim = arguments.dkim;
    if (option == "--check") {
        dkim.check = true;
        return true;
    }
    // --algorithm, --bits and --out each need the next argument. That is checked once here, before
    // the value is consumed.
    if (option != "--algorithm" && option != "--bits" && option != "--out") return false;
    if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
    const std::string& value = args[++i];
    if (option == "--algorithm") {
        if (!dkim::ParseAlgorithm(value, dkim.algorithm))
            throw UsageError("--algorithm must be rsa-sha256 or ed25519-sha256");
    } else if (option == "--bits") {
        dkim.bits = ParseNumber(value, "--bits");
        // Example: --bits 9000 is refused, and so is any size below dkim::kMinRsaBits. A value
        // that is not a number has already failed in ParseNumber.
        if (dkim.bits < dkim::kMinRsaBits || dkim.bits > 8192)
            throw UsageError("--bits must be from 2048 to 8192");
    } else {
        dkim.outFolder = value;
    }
    return true;
}

bool TakeSendLogOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments) {
    if (args[i] != "--summary") return false;
    arguments.summary = true;
    return true;
}

bool TakeRejectsOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments) {
    if (args[i] != "--since") return false;
    if (i + 1 >= args.size()) throw UsageError("--since needs a value");
    // A second --since replaces the first. The text is judged by ParseSince.
    arguments.since = ParseSince(args[++i]);
    return true;
}

bool TakeQueueActionOption(const std::vector<std::string>& args, size_t& i,
                           ToolArguments& arguments) {
    const std::string& option = args[i];
    QueueActionOptions& action = arguments.queueAction;
    if (option == "--yes" || option == "-y") {
        action.yes = true;
        return true;
    }
    // One pointer picks the optional to fill, so the value, repeat and emptiness checks below are
    // shared by all five selectors.
    std::optional<std::string>* target = option == "--message"     ? &action.msgId
                                         : option == "--campaign"  ? &action.campaign
                                         : option == "--recipient" ? &action.recipient
                                         : option == "--domain"    ? &action.domain
                                         : option == "--node"      ? &action.node
                                                                   : nullptr;
    if (!target) return false;
    // A missing value is reported before a repeat: with "--domain a --domain" at the end of the
    // line, the error is that a value is needed.
    if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
    if (*target) throw UsageError(option + " given twice");
    *target = args[++i];
    if ((*target)->empty()) throw UsageError(option + " needs a value that is not empty");
    return true;
}

void CheckQueueAction(ToolArguments& arguments) {
    const QueueActionOptions& action = arguments.queueAction;
    // Without a selector every row of every campaign would match: never by accident.
    if (!action.msgId && !action.campaign && !action.recipient && !action.domain && !action.node)
        throw UsageError(
            "name the rows: --message ID, --campaign CNO|ID, --recipient ADDR, "
            "--domain DOMAIN or --node NODE");
}

bool TakeShowMessageOption(const std::vector<std::string>& args, size_t& i,
                           ToolArguments& arguments) {
    const std::string& option = args[i];
    // --campaign, --timeout and --node are consumed together with their value and then refused as
    // unknown to show-message.
    std::optional<std::string> value = TakeSharedValue(args, i);
    if (value && option == "--msgid")
        arguments.byMessage.msgId = *value;
    else if (value && option == "--to")
        arguments.byMessage.recipient = *value;
    else
        return false;
    return true;
}

bool TakeCommandOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments) {
    const std::string& option = args[i];
    std::optional<std::string> value = TakeSharedValue(args, i);
    if (!value) return false;
    if (option == "--timeout") {
        // Example: "--timeout 2.5" gives 2.5 seconds, while "--timeout 0" is refused by
        // ParseSeconds.
        arguments.timeoutSeconds = ParseSeconds(*value);
    } else if (option == "--node") {
        if (!IsNodeName(*value))
            throw UsageError("--node must name a node: 1 to 64 letters, digits, '.', '-' or '_'");
        // node stays empty unless --node is given, and ToolArguments documents empty as meaning
        // every node.
        arguments.node = *value;
    } else {
        return false;
    }
    return true;
}

bool TakeClientOption(const std::vector<std::string>& args, size_t& i, ToolArguments& arguments) {
    const std::string& option = args[i];
    ClientOptions& client = arguments.client;
    // Each call checks for one following argument and consumes it.
    auto value = [&]() -> const std::string& {
        if (i + 1 >= args.size()) throw UsageError(option + " needs 1 value(s)");
        return args[++i];
    };
    if (option == "--remote") {
        client.remote = true;
    } else if (option == "--server") {
        client.host = value();
    } else if (option == "--port") {
        client.port = ParseNumber(value(), "--port");
    } else if (option == "--user") {
        client.user = value();
    } else if (option == "--password-file") {
        client.passwordFile = value();
    } else if (option == "--to") {
        // --to and --recipients append, so they may repeat. The other valued options keep only
        // their last value.
        client.upload.recipients.push_back(value());
    } else if (option == "--recipients") {
        client.recipientFiles.push_back(value());
    } else if (option == "--from") {
        client.upload.sender = value();
    } else if (option == "--key") {
        client.upload.transferKey = value();
    } else if (option == "--part-size") {
        // ParseNumber64 has already refused negatives, so the cast to uint64_t cannot wrap.
        client.upload.partSize = static_cast<uint64_t>(ParseNumber64(value(), "--part-size"));
        if (client.upload.partSize == 0) throw UsageError("--part-size must be more than 0");
    } else if (option == "--create-campaign") {
        // Both values must exist. Example: with args of size 5 and i at 3, only one argument
        // follows, and 3 + 2 >= 5 throws.
        if (i + 2 >= args.size()) throw UsageError("--create-campaign needs ID and NAME");
        client.upload.createCampaignId = args[++i];
        client.upload.createCampaignName = args[++i];
    } else {
        return false;
    }
    return true;
}

bool TakeSetHeadersOption(const std::vector<std::string>& args, size_t& i,
                          ToolArguments& arguments) {
    const std::string& option = args[i];
    CampaignHeaderOptions& headers = arguments.headers;
    std::optional<std::string>* target = option == "--unsubscribe"   ? &headers.unsubscribeUrl
                                         : option == "--mailto"      ? &headers.unsubscribeMailto
                                         : option == "--feedback-id" ? &headers.feedbackId
                                                                     : nullptr;
    if (!target) return false;
    // A repeated option overwrites the earlier value, and the value itself is not checked here.
    if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
    *target = args[++i];
    return true;
}

bool TakeClearHeadersOption(const std::vector<std::string>& args, size_t& i,
                            ToolArguments& arguments) {
    const std::string& option = args[i];
    CampaignHeaderOptions& headers = arguments.headers;
    // These options are only flags: nothing is consumed, so i stays at the option.
    if (option == "--unsubscribe")
        headers.clearUnsubscribe = true;
    else if (option == "--mailto")
        headers.clearMailto = true;
    else if (option == "--feedback-id")
        headers.clearFeedbackId = true;
    else
        return false;
    return true;
}

bool TakeSubmissionOption(const std::vector<std::string>& args, size_t& i,
                          ToolArguments& arguments) {
    try {
        // std::invalid_argument becomes UsageError, so a bad submit option gets the usage exit
        // status like any other. Other exceptions pass through.
        return TakeSubmitOption(args, i, arguments.submit);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

void CheckSmtpSetting(ToolArguments& arguments) {
    // With --any-name, the name and value are not checked at all.
    if (arguments.anyName) return;
    const std::vector<std::string>& operands = arguments.operands;
    // operands holds exactly two entries here, because RunToolCommand checks set-smtp's count of
    // {2, 2} before it calls this check.
    if (std::string error = SmtpSettingError(operands[0], operands[1]); !error.empty())
        throw UsageError(error);
}

void CompleteSubmission(ToolArguments& arguments) {
    try {
        // Only std::invalid_argument is translated. The std::runtime_error for a file that cannot
        // be read passes through unchanged.
        CompleteSubmitOptions(arguments.submit);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

void CheckServiceCommand(ToolArguments& arguments) {
    // operands[0] exists, because the command entry requires 1 to 3 operands and that count is
    // checked before the check runs.
    const std::string& name = arguments.operands[0];
    if (!CCommandProc::IsKnownCommand(name))
        throw UsageError(
            "unknown command \"" + name +
            "\" (SMTP_SET_CONFIG, SMTP_STOP_SENDER, DELETE_CAMPAIGN, SMTP_TEST_SENDING)");
}

void CheckSetHeaders(ToolArguments& arguments) {
    // SetsAny is decided by CampaignHeaderOptions; the Take function for set-campaign-headers only
    // fills its optionals.
    if (!arguments.headers.SetsAny())
        throw UsageError("set-campaign-headers needs --unsubscribe, --mailto or --feedback-id");
}

int ParseNumber(const std::string& text, const char* what) {
    char* end = nullptr;
    // errno is reset first, so that an ERANGE left by an earlier call cannot reject a good number.
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // Example: "" fails on emptiness, "12x" on the unparsed 'x' and "99999999999" on range. strtol
    // skips leading blanks, so " 7" gives 7.
    if (text.empty() || *end != '\0' || errno != 0 || value < -2147483647L || value > 2147483647L)
        throw UsageError(std::string(what) + " must be a number, not \"" + text + "\"");
    return static_cast<int>(value);
}

int64_t ParseNumber64(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // Example: "-3" fails on value < 0 and "0" passes. A value past the range of long long sets
    // errno and fails.
    if (text.empty() || *end != '\0' || errno != 0 || value < 0)
        throw UsageError(std::string(what) + " must be a number of 0 or more, not \"" + text +
                         "\"");
    return value;
}

double ParseSeconds(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Example: "0.5" gives half a second. "0" fails on the first test, and so does "nan", because
    // !(value > 0) is true for NaN. "inf" fails on value > 86400.
    if (text.empty() || *end != '\0' || !(value > 0) || value > 86400)
        throw UsageError("--timeout takes seconds, more than 0 and at most 86400, not \"" + text +
                         "\"");
    return value;
}

}  // namespace admin
