#include "relay/XdataFileList.h"

#include <strings.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

#include "config/AppConfig.h"
#include "mime/address/SplitAddress.h"
#include "platform/CodePage.h"
#include "relay/MailRelay.h"
#include "relay/MailRelayQueue.h"

namespace {

std::mutex g_instanceLock;
CXdataFileList* g_instance = nullptr;

// The largest ratio of inflated to deflated bytes zlib can produce; a record that claims
// more is damaged and is not given that much memory.
constexpr uint64_t kMaxInflateRatio = 1032;

uint32_t ReadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A NUL-terminated UTF-16LE field of the record header as UTF-8; empty when it does not convert.
std::string Utf16FieldToUtf8(const unsigned char* field, size_t bytes) {
    size_t units = 0;
    while (units * 2 + 1 < bytes && (field[units * 2] | field[units * 2 + 1]) != 0) ++units;
    if (units == 0) return {};
    std::string out;
    const std::string_view text(reinterpret_cast<const char*>(field), units * 2);
    if (!platform::ConvertCharset(text, "UTF-16LE", "UTF-8", out)) return {};
    return out;
}

}  // namespace

CXdataFileList* CXdataFileList::GetInstance() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (!g_instance) g_instance = new CXdataFileList();
    return g_instance;
}

void CXdataFileList::DestroyInstance() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    delete g_instance;
    g_instance = nullptr;
}

CXdataFileList::CXdataFileList(platform::LocalClock clock) : m_clock(std::move(clock)) {}

CXdataFileList::~CXdataFileList() {
    std::error_code ec;
    for (const auto& entry : m_entries) std::filesystem::remove(entry.filePath, ec);
}

void CXdataFileList::Add(const std::string& transferKey, const std::string& filePath) {
    Entry entry;
    entry.transferKey = transferKey.substr(0, kMaxKey);
    entry.filePath = filePath;
    entry.timeAdded = platform::ToOleDate(m_clock());
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.push_back(std::move(entry));
}

void CXdataFileList::MarkComplete(const std::string& transferKey) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& entry : m_entries)
        if (strcasecmp(entry.transferKey.c_str(), transferKey.c_str()) == 0) entry.complete = true;
}

size_t CXdataFileList::Size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries.size();
}

bool CXdataFileList::ProcessOne(CDbAccess& db, CMailRelayQueue& queue) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_entries.empty()) return false;
        Entry entry = std::move(m_entries.front());
        m_entries.pop_front();
        if (!entry.complete) {
            // A millisecond of slack: two hours of OLE date arithmetic may come out a hair short.
            if (platform::ToOleDate(m_clock()) - entry.timeAdded >= kMaxUnreleasedAge - 1e-8) {
                std::error_code ec;
                std::filesystem::remove(entry.filePath, ec);
            } else {
                m_entries.push_back(std::move(entry));
            }
            return false;
        }
        path = std::move(entry.filePath);
    }
    ProcessFile(path, db, queue);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return true;
}

size_t CXdataFileList::ProcessFile(const std::string& path, CDbAccess& db, CMailRelayQueue& queue) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    in.seekg(0, std::ios::end);
    const uint64_t fileSize = static_cast<uint64_t>(in.tellg());
    in.seekg(0);
    const uint64_t maxMessage = CAppConfig::GetInstance()->GetMaxMessageSize();
    size_t pushed = 0;
    unsigned char header[kHeaderSize];
    std::vector<unsigned char> compressed;
    std::vector<char> message;
    for (;;) {
        if (!in.read(reinterpret_cast<char*>(header), kHeaderSize)) break;
        const uint32_t size = ReadLe32(header + 2 * kAddressBytes);
        const uint32_t compressedSize = ReadLe32(header + 2 * kAddressBytes + 4);
        // A record that runs past the end of the file is cut off: it and anything after it
        // cannot be read.
        const uint64_t remaining = fileSize - static_cast<uint64_t>(in.tellg());
        if (compressedSize > remaining) break;
        compressed.resize(compressedSize);
        if (compressedSize > 0 &&
            !in.read(reinterpret_cast<char*>(compressed.data()), compressedSize))
            break;

        const std::string sender = Utf16FieldToUtf8(header, kAddressBytes);
        const std::string rawRecipient = Utf16FieldToUtf8(header + kAddressBytes, kAddressBytes);
        std::string local, domain, recipient;
        if (!mime::SplitAddress(rawRecipient, local, domain) ||
            !mime::JoinAddress(local, domain, recipient)) {
            ActivityLog()->WriteLine("%d,%d,Invalid email address(%s).\r\n", 3, 1,
                                     rawRecipient.c_str());
            continue;
        }

        if (size > maxMessage || size > kMaxInflateRatio * compressedSize + 64) continue;
        try {
            message.resize(static_cast<size_t>(size) + 1);
        } catch (const std::bad_alloc&) {
            continue;
        }
        uLongf inflated = size + 1;
        if (uncompress(reinterpret_cast<Bytef*>(message.data()), &inflated, compressed.data(),
                       compressedSize) != Z_OK)
            continue;
        message[inflated < message.size() ? inflated : message.size() - 1] = '\0';

        auto relayMessage = std::make_unique<CMailRelay>();
        const int result =
            relayMessage->InitializeMessage(&db, sender, recipient, message.data(), inflated);
        if (result == CMailRelay::kReady) {
            queue.Push(std::move(relayMessage));
            ++pushed;
        } else if (result == CMailRelay::kInvalidAddress) {
            ActivityLog()->WriteLine("%d,%d,Invalid email address(%s).\r\n", 3, 1, sender.c_str());
        }
    }
    return pushed;
}
