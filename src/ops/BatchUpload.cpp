/*
 * Uploads message files to an SMTP server through the XDATA and XCMPN extension commands, and
 * lists the server's campaigns. UploadBatch opens one dialogue and may create a campaign first. It
 * turns each file into one record per recipient, gathers records into parts and sends every part
 * under one transfer key, then ends with XDATA CMPL. Each refused step throws std::runtime_error.
 */
#include "ops/BatchUpload.h"

#include <strings.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "platform/CodePage.h"
#include "platform/Guid.h"
#include "platform/SocketTimeout.h"
#include "relay/XdataRecord.h"
#include "smtp/auth/Base64.h"

namespace admin {

namespace {

using boost::asio::ip::tcp;

// Allows 4 characters per started group of 3 bytes plus one spare, then trims to the reported
// length. For example 5 bytes get a 9-byte buffer and end as 8 characters.
std::string Encode64(const std::string& bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    size_t length = 0;
    Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(),
                 out.size(), &length);
    out.resize(length);
    return out;
}

// A decode failure returns an empty string, the same result as empty input.
std::string Decode64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 1, '\0');
    size_t count = 0;
    if (!Base64Decode(text.c_str(), text.size(), reinterpret_cast<unsigned char*>(out.data()),
                      out.size(), &count))
        return {};
    out.resize(count);
    return out;
}

// A blocking SMTP dialogue with a time-out on every step.
class CSmtpDialogue {
public:
    // Any refusal throws out of the constructor, so the destructor and its QUIT do not run for
    // that object.
    explicit CSmtpDialogue(const SmtpEndpoint& endpoint) : m_socket(m_io), m_endpoint(endpoint) {
        tcp::resolver resolver(m_io);
        boost::asio::connect(m_socket,
                             resolver.resolve(endpoint.host, std::to_string(endpoint.port)));
        platform::SetSocketTimeouts(m_socket.native_handle(), endpoint.timeoutSeconds);
        Expect(ReadReply(), 220, "greeting");
        Expect(Command("EHLO " + boost::asio::ip::host_name()), 250, "EHLO");
        if (!endpoint.user.empty()) LogIn();
    }
    // QUIT is sent without checking its reply, and errors are swallowed because a destructor must
    // not throw.
    ~CSmtpDialogue() {
        try {
            Command("QUIT");
        } catch (const std::exception&) {
        }
    }

    // The whole reply, all its lines with their line ends.
    std::string ReadReply() {
        // m_buffer keeps bytes read past the current line for the next reply. A reply ends at the
        // first line whose fourth character is not '-', so "250-A" followed by "250 B" is read as
        // one reply.
        std::string reply;
        for (;;) {
            size_t end;
            while ((end = m_buffer.find("\r\n")) == std::string::npos) {
                char chunk[65536];
                boost::system::error_code error;
                size_t n = m_socket.read_some(boost::asio::buffer(chunk), error);
                // End of stream also arrives as an error code, so a closed connection throws
                // instead of looping.
                if (error)
                    throw std::runtime_error("the server closed the connection: " +
                                             error.message());
                m_buffer.append(chunk, n);
            }
            std::string line = m_buffer.substr(0, end + 2);
            m_buffer.erase(0, end + 2);
            reply += line;
            if (line.size() < 4 || line[3] != '-') return reply;
        }
    }
    std::string Command(const std::string& line) {
        Send(line + "\r\n");
        return ReadReply();
    }
    void Send(const std::string& bytes) {
        boost::asio::write(m_socket, boost::asio::buffer(bytes));
    }

    // Checks the three-digit code at the start of the reply. A reply that does not start with a
    // number makes std::stoi throw its own exception. The message quotes only the first line.
    static void Expect(const std::string& reply, int code, const std::string& step) {
        if (reply.size() < 3 || std::stoi(reply.substr(0, 3)) != code) {
            std::string text = reply.substr(0, reply.find("\r\n"));
            throw std::runtime_error(step + " refused: " + text);
        }
    }

private:
    void LogIn() {
        Expect(Command("AUTH LOGIN"), 334, "AUTH LOGIN");
        Expect(Command(Encode64(m_endpoint.user)), 334, "AUTH LOGIN user name");
        Expect(Command(Encode64(m_endpoint.password)), 235, "AUTH LOGIN password");
    }

    // m_io must stay declared before m_socket: members are built in declaration order, and the
    // socket is built on m_io.
    boost::asio::io_context m_io;
    tcp::socket m_socket;
    SmtpEndpoint m_endpoint;
    std::string m_buffer;
};

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Announces the key and the exact byte count and waits for 354. It then sends the raw part with no
// terminator and expects 250.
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

// A folder adds its own .eml files, not those in subfolders, sorted by path. A file given directly
// is taken whatever its extension. The order of the paths is kept, and a path that is neither a
// folder nor a file throws.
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
    if (options.recipients.empty()) throw std::runtime_error("no recipient given");
    const auto started = std::chrono::steady_clock::now();
    // Without a transfer key each call uses a new braced GUID, so separate uploads share a key
    // only when the caller passes one.
    const std::string key =
        options.transferKey.empty() ? platform::NewBracedGuid() : options.transferKey;
    CSmtpDialogue smtp(endpoint);
    if (!options.createCampaignId.empty()) {
        std::string utf16;
        // The campaign name is sent as base64 of UTF-16LE; an empty name sends an empty base64
        // field.
        if (!options.createCampaignName.empty() &&
            !platform::ConvertCharset(options.createCampaignName, "UTF-8", "UTF-16LE", utf16))
            throw std::runtime_error("the campaign name is not UTF-8");
        CSmtpDialogue::Expect(
            smtp.Command("XCMPN CREATE: " + options.createCampaignId + " " + Encode64(utf16)), 250,
            "XCMPN CREATE");
    }
    UploadSummary summary;
    std::string part;
    // An empty part sends nothing, so an empty file list sends no XDATA PUT before CMPL.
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
    // All records of one file stay in one part. With partSize 1000, a part of 700 and records of
    // 400, the 700 go first and the 400 start the next part. Records of 1500 go alone as an
    // oversized part.
    for (const auto& file : files) {
        const std::string message = ReadFileBytes(file);
        const std::string sender =
            options.sender.empty() ? FromHeaderAddress(message) : options.sender;
        std::string records;
        for (const auto& recipient : options.recipients)
            if (!xdata::AppendRecord(records, sender, recipient, message.data(), message.size()))
                throw std::runtime_error(file + ": an address is longer than 128 characters");
        // Parts end between records: the server unpacks each part on its own.
        if (!part.empty() && part.size() + records.size() > options.partSize) flush();
        part += records;
        ++summary.messages;
        summary.records += options.recipients.size();
    }
    // The last part is counted before it goes, so its line shows every message.
    flush();
    CSmtpDialogue::Expect(smtp.Command("XDATA CMPL: " + key), 250, "XDATA CMPL");
    summary.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return summary;
}

// Each "250-" line holds an id, a space and the base64 of a UTF-16LE name; the final "250 " line
// carries no row.
std::vector<std::pair<std::string, std::string>> ListRemoteCampaigns(const SmtpEndpoint& endpoint) {
    CSmtpDialogue smtp(endpoint);
    const std::string reply = smtp.Command("XCMPN LIST:");
    CSmtpDialogue::Expect(reply, 250, "XCMPN LIST");
    std::vector<std::pair<std::string, std::string>> campaigns;
    std::istringstream lines(reply);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() <= 4 || line.compare(0, 4, "250-") != 0) continue;
        const std::string row = line.substr(4);
        const size_t space = row.find(' ');
        std::string name;
        if (space != std::string::npos) {
            // A name that fails to decode leaves the name empty. A line with no space also has an
            // empty name, and its whole row becomes the id.
            const std::string utf16 = Decode64(row.substr(space + 1));
            if (!utf16.empty()) platform::ConvertCharset(utf16, "UTF-16LE", "UTF-8", name);
        }
        campaigns.emplace_back(row.substr(0, space), name);
    }
    return campaigns;
}

}  // namespace admin
