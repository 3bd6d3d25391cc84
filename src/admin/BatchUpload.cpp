/*
 * Uploads message files to the running service over SMTP and lists the service's campaigns.
 * UploadBatch opens one CSmtpDialogue (greeting, EHLO and an optional AUTH LOGIN) and may first
 * create a campaign with XCMPN CREATE. It then turns each message into one xdata record per
 * recipient, packs the records into parts, sends each part with XDATA PUT under a single transfer
 * key and ends with XDATA CMPL. CollectMessageFiles produces the file list beforehand, and
 * FromHeaderAddress supplies each sender when none is given. A refused step throws
 * std::runtime_error carrying the server's first reply line.
 */
#include "admin/BatchUpload.h"

#include <strings.h>

#include <algorithm>
#include <boost/asio/ip/host_name.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/CodePage.h"
#include "platform/Guid.h"
#include "relay/XdataRecord.h"
#include "smtp/auth/Base64.h"
#include "smtpclient/SmtpClientProtocol.h"
#include "smtpclient/SmtpClientStream.h"

namespace admin {

namespace {

// The campaign list comes as one reply of a line per campaign, however many there are; the
// reader holds up to this much of it.
constexpr smtpclient::ReplyLimits kServiceReplyLimits{64 * 1024, SIZE_MAX, 64 * 1024 * 1024};
// An upload part goes out in pieces of this size, each with the whole time-out, so a part
// fails only when the server stops taking bytes, however large the part is.
constexpr size_t kSendPiece = 64 * 1024;

// The buffer holds three bytes per four characters plus one; for example, 8 characters give a
// 7-byte buffer of which at most 6 bytes are used. Text that is not valid base64 yields an empty
// string, which ListRemoteCampaigns treats as a campaign without a name.
std::string Decode64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 1, '\0');
    size_t count = 0;
    if (!Base64Decode(text.c_str(), text.size(), reinterpret_cast<unsigned char*>(out.data()),
                      out.size(), &count))
        return {};
    out.resize(count);
    return out;
}

// The first line of a reply as the server wrote it, for an error message.
std::string FirstLine(const smtpclient::Reply& reply) {
    char code[16];
    std::snprintf(code, sizeof code, "%03d", reply.code);
    // A reply with no text, or a single empty line, gives the bare code. Otherwise the result is
    // code 550 with lines {"denied"} as "550 denied", and with more than one line as "550-denied",
    // which shows that further lines followed.
    if (reply.lines.empty() || (reply.lines.size() == 1 && reply.lines[0].empty())) return code;
    return code + std::string(reply.lines.size() > 1 ? "-" : " ") + reply.lines[0];
}

// A blocking SMTP dialogue with the service, with a time-out on every step. The service's
// own login (AUTH LOGIN) goes without TLS: the admin tool speaks to a local service.
class CSmtpDialogue {
public:
    // The constructor runs the whole opening, so a finished object is ready for commands. If any
    // step throws here, the object is never complete and the language skips the destructor, so no
    // QUIT is sent.
    explicit CSmtpDialogue(const SmtpEndpoint& endpoint)
        : m_stream(endpoint.timeoutSeconds, TlsTrust{}, kServiceReplyLimits), m_endpoint(endpoint) {
        Connect();
        Expect(ReadReply(), 220, "greeting");
        Expect(Command("EHLO " + boost::asio::ip::host_name()), 250, "EHLO");
        if (!endpoint.user.empty()) LogIn();
    }
    // The QUIT reply is ignored, so a dialogue left through an exception still sends QUIT before
    // the stream closes.
    ~CSmtpDialogue() {
        smtpclient::Reply ignored;
        m_stream.Command("QUIT\r\n", ignored);
    }

    // Tells a reply the reader could not parse apart from a closed or failed connection, using
    // AnswerMalformed.
    smtpclient::Reply ReadReply() {
        smtpclient::Reply reply;
        if (!m_stream.ReadReply(reply))
            throw std::runtime_error(m_stream.AnswerMalformed()
                                         ? "the server's answer is no SMTP reply"
                                         : "the server closed the connection: " +
                                               m_stream.LastError());
        return reply;
    }
    smtpclient::Reply Command(const std::string& line) {
        Send(line + "\r\n");
        return ReadReply();
    }
    // Writes in kSendPiece slices, so a 150 KiB part goes out as writes of 64, 64 and 22 KiB.
    // Empty input writes nothing.
    void Send(const std::string& bytes) {
        for (size_t at = 0; at < bytes.size(); at += kSendPiece)
            if (!m_stream.Write(std::string_view(bytes).substr(at, kSendPiece)))
                throw std::runtime_error("write: " + m_stream.LastError());
    }

    static void Expect(const smtpclient::Reply& reply, int code, const std::string& step) {
        if (reply.code != code) throw std::runtime_error(step + " refused: " + FirstLine(reply));
    }

private:
    // The stream takes the port as text, so the number is converted here. Each failed outcome
    // throws with the stream's last error.
    void Connect() {
        switch (m_stream.Connect(m_endpoint.host, std::to_string(m_endpoint.port))) {
            case CSmtpClientStream::ConnectResult::NotResolved:
                throw std::runtime_error("resolve: " + m_stream.LastError());
            case CSmtpClientStream::ConnectResult::NotConnected:
                throw std::runtime_error("connect: " + m_stream.LastError());
            case CSmtpClientStream::ConnectResult::Connected:
                break;
        }
    }
    // The user name and the password each go base64-encoded. Each of the first two steps must get
    // 334, and the last must get 235.
    void LogIn() {
        Expect(Command("AUTH LOGIN"), 334, "AUTH LOGIN");
        Expect(Command(smtpclient::Base64Text(m_endpoint.user)), 334, "AUTH LOGIN user name");
        Expect(Command(smtpclient::Base64Text(m_endpoint.password)), 235, "AUTH LOGIN password");
    }

    CSmtpClientStream m_stream;
    SmtpEndpoint m_endpoint;
};

// Reads the whole file into memory and throws when the file cannot be opened.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Announces the part's byte count and waits for 354, then sends exactly those bytes with nothing
// appended and expects 250.
void UploadPart(CSmtpDialogue& smtp, const std::string& key, const std::string& part) {
    CSmtpDialogue::Expect(smtp.Command("XDATA PUT: " + key + " " + std::to_string(part.size())),
                          354, "XDATA PUT");
    smtp.Send(part);
    CSmtpDialogue::Expect(smtp.ReadReply(), 250, "the upload of a part");
}

}  // namespace

std::string FromHeaderAddress(const std::string& message) {
    size_t at = 0;
    while (at < message.size()) {
        size_t end = message.find('\n', at);
        if (end == std::string::npos) end = message.size();
        std::string line = message.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;  // end of the header
        if (line.size() > 5 && strncasecmp(line.c_str(), "From:", 5) == 0) {
            std::string value = line.substr(5);
            // When there is no '<', find('>', npos) also gives npos, so the trimmed-value branch
            // runs.
            const size_t open = value.find('<'), close = value.find('>', open);
            if (open != std::string::npos && close != std::string::npos)
                return value.substr(open + 1, close - open - 1);
            const size_t first = value.find_first_not_of(" \t");
            const size_t last = value.find_last_not_of(" \t");
            return first == std::string::npos ? "" : value.substr(first, last - first + 1);
        }
        at = end + 1;
    }
    return {};
}

// Argument order is kept. A folder contributes its regular .eml files, sorted within that folder
// and without recursion, while a plain file is kept whatever its extension. A folder that cannot
// be read leaves its error in ec and adds no files.
std::vector<std::string> CollectMessageFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const auto& path : paths) {
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            std::vector<std::string> found;
            for (const auto& entry : std::filesystem::directory_iterator(path, ec))
                if (entry.is_regular_file() && entry.path().extension() == ".eml")
                    found.push_back(entry.path().string());
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else if (std::filesystem::is_regular_file(path, ec)) {
            files.push_back(path);
        } else {
            throw std::runtime_error("no such file or folder: " + path);
        }
    }
    return files;
}

UploadSummary UploadBatch(const SmtpEndpoint& endpoint, const UploadOptions& options,
                          const std::vector<std::string>& files, std::ostream& progress) {
    // Refused before any connection is opened, since every message needs at least one record.
    if (options.recipients.empty()) throw std::runtime_error("no recipient given");
    const auto started = std::chrono::steady_clock::now();
    // Every part and the closing XDATA CMPL use this same key: a new braced GUID unless a transfer
    // key is given.
    const std::string key =
        options.transferKey.empty() ? platform::NewBracedGuid() : options.transferKey;
    CSmtpDialogue smtp(endpoint);
    if (!options.createCampaignId.empty()) {
        std::string utf16;
        // The name goes as base64 of its UTF-16LE form; an empty name sends the base64 of an empty
        // string.
        if (!options.createCampaignName.empty() &&
            !platform::ConvertCharset(options.createCampaignName, "UTF-8", "UTF-16LE", utf16))
            throw std::runtime_error("the campaign name is not UTF-8");
        CSmtpDialogue::Expect(smtp.Command("XCMPN CREATE: " + options.createCampaignId + " " +
                                           smtpclient::Base64Text(utf16)),
                              250, "XCMPN CREATE");
    }
    UploadSummary summary;
    std::string part;
    // Does nothing on an empty part, so with no files no XDATA PUT is sent. Bytes and parts are
    // counted only after the server has accepted the part.
    auto flush = [&] {
        if (part.empty()) return;
        UploadPart(smtp, key, part);
        summary.bytes += part.size();
        ++summary.parts;
        progress << "part " << summary.parts << ": " << part.size() << " bytes, "
                 << summary.messages << " of " << files.size() << " messages uploaded\n"
                 << std::flush;
        part.clear();
    };
    for (const auto& file : files) {
        const std::string message = ReadFileBytes(file);
        // Without a fixed sender each message uses its own From address, which is empty when the
        // header has none.
        const std::string sender =
            options.sender.empty() ? FromHeaderAddress(message) : options.sender;
        std::string records;
        for (const auto& recipient : options.recipients)
            if (!xdata::AppendRecord(records, sender, recipient, message.data(), message.size()))
                throw std::runtime_error(file + ": an address is longer than 128 characters");
        // Parts end between records: the server unpacks each part on its own.
        if (!part.empty() && part.size() + records.size() > options.partSize) flush();
        // The records of one message stay together in one part, even when they alone exceed
        // partSize, because an empty part is never flushed first. For example, with partSize 1 MB
        // and 3 MB of records, the part sent is 3 MB.
        part += records;
        ++summary.messages;
        summary.records += options.recipients.size();
    }
    // The last part is counted before it goes, so its line shows every message.
    flush();
    // Sent even when no part went out.
    CSmtpDialogue::Expect(smtp.Command("XDATA CMPL: " + key), 250, "XDATA CMPL");
    // The time counts from before the connection, so it includes the greeting, the login and any
    // campaign creation.
    summary.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return summary;
}

std::vector<std::pair<std::string, std::string>> ListRemoteCampaigns(const SmtpEndpoint& endpoint) {
    CSmtpDialogue smtp(endpoint);
    const smtpclient::Reply reply = smtp.Command("XCMPN LIST:");
    CSmtpDialogue::Expect(reply, 250, "XCMPN LIST");
    std::vector<std::pair<std::string, std::string>> campaigns;
    // Every line but the last ("250 END") is one campaign.
    for (size_t i = 0; i + 1 < reply.lines.size(); ++i) {
        const std::string& row = reply.lines[i];
        if (row.empty()) continue;
        const size_t space = row.find(' ');
        std::string name;
        if (space != std::string::npos) {
            const std::string utf16 = Decode64(row.substr(space + 1));
            if (!utf16.empty()) platform::ConvertCharset(utf16, "UTF-16LE", "UTF-8", name);
        }
        // A row without a space is all identifier, because substr(0, npos) takes the whole row,
        // and its name stays empty.
        campaigns.emplace_back(row.substr(0, space), name);
    }
    return campaigns;
}

}  // namespace admin
