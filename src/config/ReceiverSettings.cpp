/*
 * Builds immutable receiver settings snapshots. Each reload copies the current snapshot and
 * overwrites the fields named by the incoming rows, leaving unnamed fields as they were. The IP
 * filter is held by shared pointer, so a copy shares the previous filter until a list row for the
 * active mode replaces it.
 */
#include "config/ReceiverSettings.h"

#include "config/IntText.h"
#include "platform/InvalidParameter.h"

namespace {

// Makes a fresh filter for every accepted list row and never edits one in place, so snapshots
// still held by connections keep their own filter.
std::shared_ptr<const CIpFilter> FilterOf(const std::string& listText) {
    auto filter = std::make_shared<CIpFilter>();
    filter->LoadList(listText);
    return filter;
}

}  // namespace

// Starts with an empty filter so that IpFilter() and AdmitsPeer always have an object to
// dereference.
CReceiverSettings::CReceiverSettings() : m_filter(std::make_shared<CIpFilter>()) {}

// Passes the Listen mode along with the filter, so the same list means deny or allow depending on
// smtp.listen.
bool CReceiverSettings::AdmitsPeer(const std::string& peerAddress) const {
    return IsPeerAdmitted(*m_filter, m_smtp.listen, peerAddress);
}

std::shared_ptr<const CReceiverSettings> CReceiverSettings::WithRows(const SettingRows& rows,
                                                                     bool* portSeen) const {
    // Copies the current snapshot, so fields with no row in this batch keep the values of the
    // previous reload or the defaults.
    auto next = std::make_shared<CReceiverSettings>(*this);
    SmtpSettings& smtp = next->m_smtp;
    // Set for any ServerPort row, even one whose value parses as 0, so the caller can tell that a
    // port was given.
    bool port = false;
    for (const auto& [name, value] : rows) {
        if (name == "ServerIP") {
            platform::BoundedAssign(smtp.serverIp, value, 15);
        } else if (name == "ServerPort") {
            // Keeps only the low 16 bits of the parsed number. "70000" becomes 4464, "-1" becomes
            // 65535, and text that is not a number becomes 0.
            smtp.serverPort =
                static_cast<uint16_t>(static_cast<unsigned>(ParseIntLikeWtoi(value)) & 0xFFFFu);
            port = true;
        } else if (name == "Listen") {
            // Only 0 selects deny-list mode; 1, 2 or any other number selects allow-list mode.
            smtp.listen = ParseIntLikeWtoi(value);
        } else if (name == "ListenDenyIPs") {
            // Judged by the Listen value current at this row: the lists depend on row order.
            if (smtp.listen == 0) next->m_filter = FilterOf(value);
        } else if (name == "ListenAllowIPs") {
            // With Listen at 1 a ListenAllowIPs row replaces the filter, but with Listen at 2
            // neither list row is loaded and the filter stays as it was.
            if (smtp.listen == 1) next->m_filter = FilterOf(value);
        } else if (name == "AuthType") {
            smtp.authType = ParseIntLikeWtoi(value);
        } else if (name == "AuthLoginId") {
            platform::BoundedAssign(smtp.authLoginId, value, 64);
        } else if (name == "AuthLoginPwd") {
            platform::BoundedAssign(smtp.authLoginPwd, value, 128);
        } else if (name == "KeepLogDay") {
            smtp.keepLogDay = ParseIntLikeWtoi(value);
        } else if (name == "EventKeepLogDay") {
            smtp.eventKeepLogDay = ParseIntLikeWtoi(value);
        } else if (name == "MaxConnections") {
            smtp.maxConnections = ParseIntLikeWtoi(value);
        } else if (name == "MaxConnectionsPerAddress") {
            smtp.maxConnectionsPerAddress = ParseIntLikeWtoi(value);
        } else if (name == "MaxConnectionsPerNetwork") {
            smtp.maxConnectionsPerNetwork = ParseIntLikeWtoi(value);
        } else if (name == "MaxMessageSize") {
            int size = ParseIntLikeWtoi(value);
            // Zero, negative or unparsable sizes leave the previous limit in place instead of
            // disabling it.
            if (size > 0) smtp.maxMessageSize = static_cast<uint32_t>(size);
        } else if (name == "MaxXdataSize") {
            int size = ParseIntLikeWtoi(value);
            if (size > 0) smtp.maxXdataSize = static_cast<uint32_t>(size);
        }
    }
    // A null portSeen is allowed; the port flag is simply not reported.
    if (portSeen) *portSeen = port;
    return next;
}
