#include "sender/SenderSettings.h"

#include <charconv>
#include <optional>

#include "config/SettingNames.h"

namespace {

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

bool ReadFlag(const CSettingsFile& file, const char* name, bool& value, std::string& error) {
    int number = value ? 1 : 0;
    if (!ReadCount(file, name, 0, 1, number, error)) return false;
    value = number == 1;
    return true;
}

}  // namespace

bool SenderSettings::Load(const CSettingsFile& file, const std::string& executableFolder,
                          std::string& error) {
    connString = file.Get(settingname::kConnString).value_or("");
    if (connString.empty()) {
        error = "the settings file names no \"Conn String\"";
        return false;
    }
    programFolder = file.Get(settingname::kProgramFolder).value_or(executableFolder);
    shareSendLimitName = file.Get(settingname::kShareSendLimit).value_or(shareSendLimitName);
    // A relative path is taken from the program folder, as the database's is.
    replyClassFile = file.Get(settingname::kReplyClassFile).value_or("");
    if (!replyClassFile.empty() && replyClassFile[0] != '/')
        replyClassFile = programFolder + "/" + replyClassFile;
    shippedReplyClasses = executableFolder + "/../share/kova-zozadu/reply-classes.conf";
    const std::optional<std::string> smartHostSetting = file.Get(settingname::kSmartHost);
    const std::string mode =
        file.Get(settingname::kDelivery).value_or(smartHostSetting ? "smarthost" : "outbox");
    if (mode == "outbox") {
        delivery = Delivery::Outbox;
    } else if (mode == "smarthost") {
        delivery = Delivery::SmartHost;
    } else {
        error = "\"Delivery\" must be outbox or smarthost, not \"" + mode + "\"";
        return false;
    }
    if (delivery == Delivery::SmartHost && !smartHostSetting) {
        // No silent fall-back to port 25 of this machine: whatever listens there would get
        // the campaign.
        error = "\"Delivery=smarthost\" needs \"Smart Host\" (host:port)";
        return false;
    }
    std::string host = smartHostSetting.value_or("127.0.0.1:25");
    size_t colon = host.rfind(':');
    smartHost.host = colon == std::string::npos ? host : host.substr(0, colon);
    smartHost.port = colon == std::string::npos ? "25" : host.substr(colon + 1);
    int port = 0;
    auto [end, ec] =
        std::from_chars(smartHost.port.data(), smartHost.port.data() + smartHost.port.size(), port);
    if (smartHost.host.empty() || ec != std::errc() ||
        end != smartHost.port.data() + smartHost.port.size() || port < 1 || port > 65535) {
        error = "\"Smart Host\" must be host:port, not \"" + host + "\"";
        return false;
    }
    smartHost.user = file.Get(settingname::kSmartHostUser).value_or("");
    smartHost.password = file.Get(settingname::kSmartHostPassword).value_or("");
    smartHost.caFile = file.Get(settingname::kSmartHostCaFile).value_or("");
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
