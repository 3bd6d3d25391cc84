/*
 * Turns the sender's settings file into a SenderSettings, checking each value as it is read and
 * stopping at the first unusable one with its message in error. Load reads the database, folder
 * and node names first, then picks the delivery mode. It then has LoadMx check the DNS server, MX
 * limits and policy file whatever the mode, parses the smart host, and ends with the numeric
 * limits through ReadCount and ReadFlag. Absent names leave the struct's defaults in place,
 * because each reader returns true without touching value when its name is missing.
 */
#include "sender/SenderSettings.h"

#include <cctype>
#include <charconv>
#include <optional>

#include "config/SettingNames.h"

namespace {

// Parses name as a whole decimal number in [min, max]. An absent name returns true and leaves
// value as it was, so the caller's initial value is the default. The whole text must be consumed:
// "12x" stops from_chars at 'x' and is refused, as are "" and a leading '+' or space, which
// from_chars does not accept. On any failure value is left untouched.
bool ReadCount(const CSettingsFile& file, const char* name, int min, int max, int& value,
               std::string& error) {
    auto text = file.Get(name);
    if (!text) return true;
    int parsed = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), parsed);
    if (ec != std::errc() || end != text->data() + text->size() || parsed < min || parsed > max) {
        error = std::string("\"") + name + "\" must be a whole number from " + std::to_string(min) +
                " to " + std::to_string(max) + ", not \"" + *text + "\"";
        return false;
    }
    value = parsed;
    return true;
}

// Reuses ReadCount with the range 0 to 1, seeded with the current flag so that an absent name
// keeps it: "1" gives true, "0" false, anything else an error.
bool ReadFlag(const CSettingsFile& file, const char* name, bool& value, std::string& error) {
    int number = value ? 1 : 0;
    if (!ReadCount(file, name, 0, 1, number, error)) return false;
    value = number == 1;
    return true;
}

// Follows ReadCount's rules for a floating-point rate from 0 to 100000. The test is written as
// !(parsed >= 0) so that a NaN, for which every comparison is false, is refused along with a
// negative number; an infinity fails the upper bound.
bool ReadRate(const CSettingsFile& file, const char* name, double& value, std::string& error) {
    auto text = file.Get(name);
    if (!text) return true;
    double parsed = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), parsed);
    if (ec != std::errc() || end != text->data() + text->size() || !(parsed >= 0) ||
        parsed > 100000) {
        error = std::string("\"") + name +
                "\" must be a number of messages per second (0: no limit), not \"" + *text + "\"";
        return false;
    }
    value = parsed;
    return true;
}

// "address" or "address:port", an IPv6 address in brackets when it has a port.
bool IsServerAddress(const std::string& text) {
    if (text.empty()) return true;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':' && c != '[' &&
            c != ']')
            return false;
    return true;
}

// Reads the Delivery=mx settings into settings. The limits start from DestinationLimits' defaults
// and each "MX ..." name overrides one field; the || chain stops at the first bad value with its
// message already in error. The port is kept as text, so an unset "MX Port" gives "25".
bool LoadMx(const CSettingsFile& file, SenderSettings& settings, std::string& error) {
    settings.dnsServer = file.Get(settingname::kDnsServer).value_or("");
    if (!IsServerAddress(settings.dnsServer)) {
        error =
            "\"DNS Server\" must be an address or address:port, not \"" + settings.dnsServer + "\"";
        return false;
    }
    int port = 25;
    if (!ReadCount(file, settingname::kMxPort, 1, 65535, port, error)) return false;
    settings.mxPort = std::to_string(port);
    DestinationLimits limits;
    if (!ReadCount(file, settingname::kMxConnectionsPerDestination, 1, 1000, limits.connections,
                   error) ||
        !ReadCount(file, settingname::kMxMessagesPerConnection, 1, 1000000,
                   limits.messagesPerConnection, error) ||
        !ReadRate(file, settingname::kMxRatePerDestination, limits.ratePerSecond, error) ||
        !ReadCount(file, settingname::kMxBackoffSeconds, 0, 7 * 86400, limits.backoffSeconds,
                   error))
        return false;
    // An unset "MX TLS" is taken as "may"; ParseMxTls decides which words are known.
    const std::string tls = file.Get(settingname::kMxTls).value_or("may");
    if (!ParseMxTls(tls, limits.tls)) {
        error = "\"MX TLS\" must be may, off or verify, not \"" + tls + "\"";
        return false;
    }
    // mxPolicy gets these limits before any policy file is read into the same object; without a
    // file the limits alone apply.
    settings.mxPolicy = CMxPolicy(limits);
    std::string policyFile = file.Get(settingname::kMxPolicyFile).value_or("");
    if (policyFile.empty()) return true;
    // A relative path is taken from the program folder, as the database's is.
    if (policyFile.front() != '/') policyFile = settings.programFolder + "/" + policyFile;
    // A failing load returns false with LoadFile's message in error.
    return settings.mxPolicy.LoadFile(policyFile, error);
}

}  // namespace

// Order matters: programFolder must be known before the share name, stop prefix, reply class path
// and MX policy path, each of which is built from it. A "Program Folder" setting overrides the
// executable's folder.
bool SenderSettings::Load(const CSettingsFile& file, const std::string& executableFolder,
                          std::string& error) {
    // Required: an empty value counts as absent and stops the load.
    connString = file.Get(settingname::kConnString).value_or("");
    if (connString.empty()) {
        error = "the settings file names no \"Conn String\"";
        return false;
    }
    programFolder = file.Get(settingname::kProgramFolder).value_or(executableFolder);
    nodeName = NodeNameOf(file);
    if (!IsNodeName(nodeName)) {
        error = "\"Node Name\" must be 1 to 64 letters, digits, '.', '-' or '_'";
        return false;
    }
    // Unset, the names are the ones the service derives from the same program folder.
    shareSendLimitName =
        file.Get(settingname::kShareSendLimit).value_or(ShareSendLimitNameFor(programFolder));
    stopPrefix =
        file.Get(settingname::kSenderStopPrefix).value_or(SenderStopPrefixFor(programFolder));
    // A relative path is taken from the program folder, as the database's is.
    replyClassFile = file.Get(settingname::kReplyClassFile).value_or("");
    if (!replyClassFile.empty() && replyClassFile[0] != '/')
        replyClassFile = programFolder + "/" + replyClassFile;
    // The shipped table is always found relative to the executable's folder, not the program
    // folder, through its sibling "share" folder.
    shippedReplyClasses = executableFolder + "/../share/kova-zozadu/reply-classes.conf";
    const std::optional<std::string> smartHostSetting = file.Get(settingname::kSmartHost);
    // With no "Delivery" set, a "Smart Host" setting selects smarthost, else outbox. An explicit
    // value wins, so "Delivery=outbox" alongside a smart host still writes to the Outbox.
    const std::string mode =
        file.Get(settingname::kDelivery).value_or(smartHostSetting ? "smarthost" : "outbox");
    if (mode == "outbox") {
        delivery = Delivery::Outbox;
    } else if (mode == "smarthost") {
        delivery = Delivery::SmartHost;
    } else if (mode == "mx") {
        delivery = Delivery::Mx;
    } else {
        error = "\"Delivery\" must be outbox, smarthost or mx, not \"" + mode + "\"";
        return false;
    }
    // Checked whatever the delivery, so that a mistake shows before it is switched to.
    if (!LoadMx(file, *this, error)) return false;
    if (delivery == Delivery::SmartHost && !smartHostSetting) {
        // No silent fall-back to port 25 of this machine: whatever listens there would get
        // the campaign.
        error = "\"Delivery=smarthost\" needs \"Smart Host\" (host:port)";
        return false;
    }
    std::string host = smartHostSetting.value_or("127.0.0.1:25");
    // The split is at the last colon, so "relay.example:587" gives host "relay.example" and port
    // "587"; a text without a colon gets port "25".
    size_t colon = host.rfind(':');
    smartHost.host = colon == std::string::npos ? host : host.substr(0, colon);
    smartHost.port = colon == std::string::npos ? "25" : host.substr(colon + 1);
    int port = 0;
    auto [end, ec] =
        std::from_chars(smartHost.port.data(), smartHost.port.data() + smartHost.port.size(), port);
    // Refuses an empty host (":25"), a port with non-digits, or one outside 1 to 65535, such as
    // "relay:0" or "relay:70000".
    if (smartHost.host.empty() || ec != std::errc() ||
        end != smartHost.port.data() + smartHost.port.size() || port < 1 || port > 65535) {
        error = "\"Smart Host\" must be host:port, not \"" + host + "\"";
        return false;
    }
    smartHost.user = file.Get(settingname::kSmartHostUser).value_or("");
    smartHost.password = file.Get(settingname::kSmartHostPassword).value_or("");
    smartHost.caFile = file.Get(settingname::kSmartHostCaFile).value_or("");
    // An unset value is "auto", which maps to WhenOffered.
    std::string tls = file.Get(settingname::kSmartHostTls).value_or("auto");
    if (tls == "off")
        smartHost.tls = SmtpClientSettings::Tls::Off;
    else if (tls == "auto")
        smartHost.tls = SmtpClientSettings::Tls::WhenOffered;
    else if (tls == "required")
        smartHost.tls = SmtpClientSettings::Tls::Required;
    else {
        error = "\"Smart Host TLS\" must be off, auto or required, not \"" + tls + "\"";
        return false;
    }
    // The remaining numbers are read in this order, and && stops at the first bad one, so error
    // names only that one; each absent name keeps the struct's default.
    return ReadFlag(file, settingname::kSmartHostVerify, smartHost.verifyCertificate, error) &&
           ReadFlag(file, settingname::kSmartHostPlainAuth, smartHost.allowAuthWithoutTls, error) &&
           ReadCount(file, settingname::kSenderConnections, 1, 64, connections, error) &&
           ReadCount(file, settingname::kSenderMaxAttempts, 1, 1000, maxAttempts, error) &&
           ReadCount(file, settingname::kSenderRetrySeconds, 1, 86400, firstRetrySeconds, error) &&
           ReadCount(file, settingname::kSenderMaxRetrySeconds, 1, 7 * 86400, maxRetrySeconds,
                     error) &&
           ReadCount(file, settingname::kSenderBatch, 1, 100000, batchRows, error) &&
           ReadCount(file, settingname::kSenderLeaseSeconds, 3, 3600, leaseSeconds, error) &&
           ReadCount(file, settingname::kSenderTimeout, 1, 3600, smartHost.timeoutSeconds, error);
}

std::string SenderSettings::DeliveryText() const {
    // SmartHost breaks out to the final return, which also answers any value outside the three
    // cases.
    switch (delivery) {
        case Delivery::Outbox:
            return "the Outbox " + OutboxFolder();
        case Delivery::Mx:
            return "MX hosts on port " + mxPort;
        case Delivery::SmartHost:
            break;
    }
    return smartHost.host + ":" + smartHost.port;
}
