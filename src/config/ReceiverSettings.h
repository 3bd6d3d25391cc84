#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipfilter/IpFilter.h"

// The SMTP receiver settings, copied as a whole.
struct SmtpSettings {
    std::string serverIp;  // at most 15 characters; empty = every address
    uint16_t serverPort = 6700;
    int listen = 1;  // 0 deny-list mode, anything else allow-list mode
    int authType = 3;
    std::string authLoginId;   // at most 64 characters
    std::string authLoginPwd;  // at most 128 characters
    int keepLogDay = 7;
    int eventKeepLogDay = 30;
    uint32_t maxMessageSize = 32u * 1024 * 1024;  // DATA bodies beyond this get 552
    uint32_t maxXdataSize = 1024u * 1024 * 1024;  // XDATA PUT announcing more gets 552
    // Connections served at once, in all and from one client address; beyond either the
    // greeting is 421. 0 or less: no limit.
    int maxConnections = 2000;
    int maxConnectionsPerAddress = 200;
    // The same for the addresses of one network (/24 for IPv4, /64 for IPv6).
    int maxConnectionsPerNetwork = 500;
};

using SettingRows = std::vector<std::pair<std::string, std::string>>;

// The receiver's settings of one moment: the SMTP settings rows and the IP filter list that
// came with them. Never changed once made: a reload makes a new one, and a connection that
// took the old one finishes with it.
class CReceiverSettings {
public:
    CReceiverSettings();

    const SmtpSettings& Smtp() const { return m_smtp; }
    const CIpFilter& IpFilter() const { return *m_filter; }
    bool AdmitsPeer(const std::string& peerAddress) const;

    // A copy of this one with the rows applied in their order (a list row is judged by the
    // Listen value before it); portSeen tells whether a ServerPort row was among them.
    std::shared_ptr<const CReceiverSettings> WithRows(const SettingRows& rows,
                                                      bool* portSeen = nullptr) const;

private:
    SmtpSettings m_smtp;
    std::shared_ptr<const CIpFilter> m_filter;
};
