#include "sender/SenderProgram.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "campaign/CampaignId.h"
#include "config/SettingNames.h"
#include "config/SettingsCatalog.h"
#include "config/SettingsFile.h"
#include "db/DbAccess.h"
#include "log/LogFile.h"
#include "platform/Guid.h"
#include "platform/NamedSemaphore.h"
#include "platform/Paths.h"
#include "sender/CampaignHeadersStep.h"
#include "sender/CampaignSender.h"
#include "sender/DkimStep.h"
#include "sender/MxTransport.h"
#include "sender/OutboxTransport.h"
#include "sender/ReplyClassifier.h"
#include "sender/SmartHostTransport.h"

namespace {

constexpr const char* kUsage =
    "usage: veduvudaz -cid {GUID} [-send | -testsend] [-config PATH]\n"
    "       veduvudaz --version | --help\n";
constexpr const char* kSenderVersion = "4.0";

struct Arguments {
    std::string campaignId;
    bool testMode = false;
    std::string configPath = CSettingsFile::kDefaultPath;
};

bool ParseArguments(const std::vector<std::string>& args, Arguments& out) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-cid" && i + 1 < args.size())
            out.campaignId = args[++i];
        else if (a == "-config" && i + 1 < args.size())
            out.configPath = args[++i];
        else if (a == "-testsend")
            out.testMode = true;
        else if (a != "-send")
            return false;
    }
    // The identifier names a folder and a semaphore: only a braced GUID is taken.
    return platform::IsBracedGuid(out.campaignId);
}

}  // namespace

int RunSenderProgram(const std::vector<std::string>& args) {
    // Asking for the version or the usage never touches the database or the queue.
    for (const std::string& a : args) {
        if (a == "--version" || a == "-version") {
            std::printf("veduvudaz %s\n", kSenderVersion);
            return kSenderDone;
        }
        if (a == "--help" || a == "-help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return kSenderDone;
        }
    }
    Arguments arguments;
    if (!ParseArguments(args, arguments)) {
        std::fputs(kUsage, stderr);
        return kSenderUsage;
    }
    CSettingsFile file;
    SenderSettings settings;
    std::string error;
    if (!file.Load(arguments.configPath)) error = file.Error();
    // The same checks as the service's start: a value that does not parse stops the sender
    // before it sends anything with a default the operator did not choose.
    if (error.empty()) error = SettingsFileErrors(arguments.configPath);
    if (error.empty()) settings.Load(file, platform::ExecutableFolder(), error);
    auto classes = std::make_shared<CReplyClassifier>();
    // The operator's rules first, so that they win over the shipped ones.
    if (error.empty() && !settings.replyClassFile.empty())
        classes->AddFile(settings.replyClassFile, error);
    if (error.empty()) classes->AddFile(settings.shippedReplyClasses, error);
    // A key that cannot be used stops the sender here, before anything goes out unsigned.
    DkimSettings dkimSettings;
    auto dkimKeys = std::make_shared<CDkimKeyTable>();
    if (error.empty() && dkimSettings.Load(file, settings.programFolder, error) &&
        dkimSettings.Enabled())
        dkimSettings.LoadKeys(*dkimKeys, error);
    // The service's log settings hold for this log too, so that one shipper reads both.
    LogFormat logFormat;
    if (error.empty())
        LogFormat::Parse(file.Get(settingname::kLogTimeFormat), file.Get(settingname::kLogJson),
                         logFormat, error);
    if (!error.empty()) {
        std::fprintf(stderr, "veduvudaz: %s\n", error.c_str());
        return kSenderFailed;
    }
    settings.smartHost.heloName = platform::FullyQualifiedHostName();
    if (settings.smartHost.heloName.empty()) settings.smartHost.heloName = "localhost";
    platform::MakeDirectories(settings.LogFolder());
    CLogFile log("veduvudaz", kSenderVersion, settings.LogFolder(), "%04d%02d%02d.log");
    log.SetFormat(logFormat, "sender");
    // What the mx transports share lives here, for as long as the campaign is sent.
    std::unique_ptr<smtpclient::CMxResolver> resolver;
    std::unique_ptr<smtpclient::CMxRouteCache> routes;
    CSteadyShaperClock clock;
    DeliveryTransportFactory transports;
    switch (settings.delivery) {
        case SenderSettings::Delivery::Outbox:
            transports = OutboxTransports(settings.OutboxFolder());
            break;
        case SenderSettings::Delivery::SmartHost:
            transports = SmartHostTransports(settings.smartHost);
            break;
        case SenderSettings::Delivery::Mx:
            resolver = std::make_unique<smtpclient::CMxResolver>(
                smtpclient::DnsSettings{settings.dnsServer});
            if (!resolver->Ready(error)) {
                std::fprintf(stderr, "veduvudaz: the DNS resolver cannot start: %s\n",
                             error.c_str());
                return kSenderFailed;
            }
            routes = std::make_unique<smtpclient::CMxRouteCache>(*resolver);
            transports = MxTransports(
                std::make_shared<MxShared>(*routes, settings.mxPolicy,
                                           MxTransportSettings{settings.mxPort, settings.smartHost},
                                           clock, CDestinationShaper::Options{}, log));
            break;
    }
    // The identifier in the one letter case every log writes it in (the store folder's), so
    // that the receiver's, the service's and this log can be searched with one text.
    CCampaignSender sender(settings, campaign::StoreFolderName(arguments.campaignId), log,
                           std::move(transports), classes);
    // What each message gets just before it goes out, in this order: the campaign's own
    // headers first, then the signature, which must see every header that goes out.
    std::vector<std::unique_ptr<IOutgoingStep>> steps;
    steps.push_back(std::make_unique<CCampaignHeadersStep>());
    const CDkimStep* signing = nullptr;
    if (dkimSettings.Enabled()) {
        auto step =
            std::make_unique<CDkimStep>(dkimKeys, dkimSettings, [&log](const std::string& text) {
                // The sender's own source (5) and its code for a problem (4).
                log.WriteLine("5,4,%s.\r\n", text.c_str());
            });
        signing = step.get();
        steps.push_back(std::move(step));
    }
    sender.SetOutgoingSteps(std::move(steps));
    // Named as the launcher names it, whatever letter case the identifier was given in.
    int status =
        arguments.testMode
            ? sender.RunTestSend()
            : sender.Run(settings.stopPrefix + campaign::StoreFolderName(arguments.campaignId));
    if (signing && signing->Unsigned() > 0)
        log.WriteLine(
            "5,9,%lld messages went out without a DKIM signature: no key for their "
            "From domain.\r\n",
            static_cast<long long>(signing->Unsigned()));
    if (!sender.OperatorText().empty())
        std::fprintf(stderr, "veduvudaz: %s\n", sender.OperatorText().c_str());
    return status;
}
