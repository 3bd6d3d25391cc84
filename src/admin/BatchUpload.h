#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// The client side of the batch path, for application developers: messages (".eml" files)
// become XDATA records, are uploaded in parts under one transfer key and released at once.
namespace admin {

struct SmtpEndpoint {
    std::string host = "127.0.0.1";
    uint16_t port = 6700;
    std::string user;
    std::string password;
    int timeoutSeconds = 300;
};

struct UploadOptions {
    std::string transferKey;  // empty: a new GUID
    std::string sender;       // empty: the address of each message's From: header
    std::vector<std::string> recipients;
    uint64_t partSize = 16ull * 1024 * 1024;
    std::string createCampaignId;  // non-empty: XCMPN CREATE first
    std::string createCampaignName;
};

struct UploadSummary {
    size_t messages = 0;
    size_t records = 0;
    size_t parts = 0;
    uint64_t bytes = 0;
    double seconds = 0;
};

// The ".eml" files of the given paths: files as they are, folders by their ".eml" entries in
// name order. Throws std::runtime_error for a path that is neither.
std::vector<std::string> CollectMessageFiles(const std::vector<std::string>& paths);

// Logs in, optionally creates the campaign, uploads every message to every recipient and
// releases the key. progress gets a line per part. Throws std::runtime_error with the
// server's reply when a step is refused.
UploadSummary UploadBatch(const SmtpEndpoint& endpoint, const UploadOptions& options,
                          const std::vector<std::string>& files, std::ostream& progress);

// The relay campaigns the server lists (XCMPN LIST): identifier and name.
std::vector<std::pair<std::string, std::string>> ListRemoteCampaigns(const SmtpEndpoint& endpoint);

// The address of a message's From: header ("Name <a@b>" gives a@b); empty when none.
std::string FromHeaderAddress(const std::string& message);

}  // namespace admin
