#pragma once
#include <string>

#include "config/SettingNames.h"
#include "config/SettingsFile.h"
#include "db/DbTarget.h"
#include "sender/MxPolicy.h"
#include "smtpclient/SmtpClientSettings.h"

// The sender program's settings: from the settings file, beside the service's own names.
struct SenderSettings {
    std::string connString;
    std::string programFolder;
    // Where delivered mail goes: the Maildir "Outbox" under the program folder (the default
    // when no smart host is set), the smart host ("Delivery", "Smart Host"), or each
    // recipient domain's MX hosts.
    enum class Delivery { Outbox, SmartHost, Mx };
    Delivery delivery = Delivery::Outbox;
    SmtpClientSettings smartHost;
    // Delivery=mx: the DNS server to ask ("DNS Server", "address" or "address:port"; empty:
    // the system's), the MX hosts' port ("MX Port"), and the limits per destination: the
    // defaults from the "MX ..." settings, the overrides from the "MX Policy File".
    std::string dnsServer;
    std::string mxPort = "25";
    CMxPolicy mxPolicy;
    int connections = 4;         // "Sender Connections"
    int maxAttempts = 24;        // "Sender Max Attempts"
    int firstRetrySeconds = 60;  // "Sender Retry Seconds": the first backoff, doubled each time
    int maxRetrySeconds = 3600;  // "Sender Max Retry Seconds"
    int batchRows = 500;         // "Sender Batch": due rows read at once
    int leaseSeconds = 60;       // "Sender Lease Seconds": the campaign's lease, renewed each third
    // "Share Send Limit" and "Sender Stop Prefix"; unset: made from the program folder as the
    // service makes them (ShareSendLimitNameFor, SenderStopPrefixFor).
    std::string shareSendLimitName = "/ShareSendLimit";
    std::string stopPrefix = settingname::kDefaultSenderStopPrefix;
    // The reply class tables: the operator's ("Reply Class File", may be empty), read
    // first, and the one shipped beside the program (share/kova-zozadu/reply-classes.conf).
    std::string replyClassFile;
    std::string shippedReplyClasses;

    // False with error set when a value is unusable (a port that is no number, a count
    // below 1); absent names keep the defaults above.
    bool Load(const CSettingsFile& file, const std::string& executableFolder, std::string& error);
    // "Node Name", else the host name, as the service takes it: the sender delivers only the
    // queue rows of its node, whose records are in this program folder's stores.
    std::string nodeName;
    // The database: a relative SQLite path is taken from the program folder.
    CDbTarget Database() const {
        CDbTarget target(connString, programFolder, true);
        target.node = nodeName;
        return target;
    }
    std::string CampaignsFolder() const { return programFolder + "/Campaign"; }
    std::string LogFolder() const { return programFolder + "/LogFiles/SNDR"; }
    std::string OutboxFolder() const { return programFolder + "/Outbox"; }
    // Where mail goes, for the log: "host:port", "the Outbox ..." or "MX hosts on port N".
    std::string DeliveryText() const;
};
