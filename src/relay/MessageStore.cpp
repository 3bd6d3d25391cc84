#include "relay/MessageStore.h"

#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

#include "campaign/CampaignId.h"
#include "log/ServiceLogs.h"

namespace {
// Stores kept open at once; a drain that touches more campaigns reopens the oldest.
constexpr size_t kMaxOpenStores = 64;
// An output buffer grown beyond this for a big message is given back afterwards.
constexpr size_t kKeptOutputBytes = 4 * 1024 * 1024;

// One deflate stream per thread, reset for each message: compress() would allocate and
// free zlib's state of about 270 KB for every message, which the allocator maps and unmaps
// each time. The bytes are exactly compress()'s: the default level, one zlib stream.
class Compressor {
public:
    Compressor() { m_ready = deflateInit(&m_stream, Z_DEFAULT_COMPRESSION) == Z_OK; }
    ~Compressor() {
        if (m_ready) deflateEnd(&m_stream);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Z_OK with the record in Output()[0, length), else a zlib error code.
    int Compress(const Bytef* data, uLong size, uLongf& length) {
        if (!m_ready) return Z_MEM_ERROR;
        if (m_output.capacity() > kKeptOutputBytes) std::vector<Bytef>().swap(m_output);
        const uLong bound = compressBound(size);
        try {
            // Grown only: a shrink and regrow would zero the bytes again for nothing.
            if (m_output.size() < bound) m_output.resize(bound);
        } catch (const std::bad_alloc&) {
            return Z_MEM_ERROR;
        }
        if (deflateReset(&m_stream) != Z_OK) return Z_STREAM_ERROR;
        m_stream.next_in = const_cast<Bytef*>(data);
        m_stream.avail_in = static_cast<uInt>(size);
        m_stream.next_out = m_output.data();
        m_stream.avail_out = static_cast<uInt>(bound);
        const int rc = deflate(&m_stream, Z_FINISH);
        if (rc != Z_STREAM_END) return rc == Z_OK ? Z_BUF_ERROR : rc;
        length = static_cast<uLongf>(m_stream.total_out);
        return Z_OK;
    }
    const Bytef* Output() const { return m_output.data(); }

private:
    z_stream m_stream{};
    bool m_ready = false;
    std::vector<Bytef> m_output;
};

thread_local Compressor t_compressor;
}  // namespace

CMessageStore::CMessageStore(CServiceLogs& logs, std::string campaignsFolder,
                             std::string logContext)
    : m_logs(logs),
      m_campaignsFolder(std::move(campaignsFolder)),
      m_logContext(std::move(logContext)) {}

CMessageStore::~CMessageStore() { CloseFiles(); }

std::string CMessageStore::StorePath(const std::string& campaignsFolder,
                                     const std::string& campaignId) {
    std::string folder = campaign::StoreFolder(campaignsFolder, campaignId);
    if (folder.empty()) return {};
    std::string path = folder + "/" + kFileName;
    if (path.size() > kMaxPath) return {};
    return path;
}

void CMessageStore::LogSysError(const char* stage, int error) {
    std::string context = m_logContext + "::" + stage;
    m_logs.SysErr().WriteSysError(context.c_str(), error);
}

CMessageStore::Store* CMessageStore::OpenStore(const std::string& campaignId) {
    if (auto it = m_stores.find(campaignId); it != m_stores.end()) {
        // A store removed by hand while open would swallow records nobody can read.
        if (it->second->file.IsLinked()) return it->second.get();
        m_stores.erase(it);
    }
    std::string path = StorePath(m_campaignsFolder, campaignId);
    if (path.empty()) {
        LogSysError("CreateFile",
                    campaign::StoreFolderName(campaignId).empty() ? EINVAL : ENAMETOOLONG);
        return nullptr;
    }
    auto store = std::make_unique<Store>();
    // The campaign folder is made, with its parents, on first use; a folder removed
    // meanwhile is made again, a bounded number of times.
    for (int attempt = 0;; ++attempt) {
        int error = store->file.Open(path);
        if (error == 0) break;
        if (error != ENOENT || attempt >= 3) {
            LogSysError("CreateFile", error);
            return nullptr;
        }
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (ec) {
            LogSysError("CreateDirectory", ec.value());
            return nullptr;
        }
    }
    if (m_stores.size() >= kMaxOpenStores) {
        Sync();
        CloseFiles();
    }
    return m_stores.emplace(campaignId, std::move(store)).first->second.get();
}

int CMessageStore::WriteMessage(const std::string& campaignId, const char* data, size_t dataLength,
                                int64_t& position, uint32_t& length) {
    if (dataLength > UINT32_MAX) {
        m_logs.SysErr().WriteText((m_logContext + "::compress").c_str(), "-5");
        return 0;
    }
    uLongf compressedLength = 0;
    const int rc = t_compressor.Compress(reinterpret_cast<const Bytef*>(data),
                                         static_cast<uLong>(dataLength), compressedLength);
    if (rc != Z_OK) {
        m_logs.SysErr().WriteText((m_logContext + "::compress").c_str(),
                                  std::to_string(rc).c_str());
        return 0;
    }
    length = static_cast<uint32_t>(compressedLength);

    Store* store = OpenStore(campaignId);
    if (!store) return 0;
    int64_t start = 0;
    int error = 0;
    platform::CAppendFile::Stage stage;
    if (!store->file.Append(t_compressor.Output(), compressedLength, start, error, stage)) {
        LogSysError(stage == platform::CAppendFile::Stage::Write ? "WriteFile" : "SetFilePointerEx",
                    error);
        // A store that failed is opened afresh by the next message.
        m_stores.erase(campaignId);
        return 0;
    }
    store->dirty = true;
    position = start;
    return 1;
}

bool CMessageStore::Sync() {
    bool ok = true;
    for (auto& [id, store] : m_stores) {
        if (!store->dirty) continue;
        if (int error = store->file.Sync(); error != 0) {
            LogSysError("WriteFile", error);
            ok = false;
        } else if (!store->file.IsLinked()) {
            // Removed after the records were written: they are on disk in no file.
            LogSysError("WriteFile", ENOENT);
            ok = false;
        }
        store->dirty = false;
    }
    return ok;
}

void CMessageStore::CloseFiles() { m_stores.clear(); }

bool CMessageStoreReader::ReadRecord(const std::string& storePath, int64_t position,
                                     uint32_t length, uint32_t size, std::string& message,
                                     std::string& error) {
    message.clear();
    if (position < 0) {
        error = "negative position";
        return false;
    }
    std::ifstream in(storePath, std::ios::binary);
    if (!in) {
        error = "cannot open " + storePath;
        return false;
    }
    std::string compressed(length, '\0');
    in.seekg(position);
    if (!in || !in.read(compressed.data(), length)) {
        error = "the record lies beyond the end of " + storePath;
        return false;
    }
    message.assign(size, '\0');
    uLongf inflated = size;
    // uncompress wants a non-null buffer even for an empty message.
    Bytef empty = 0;
    int rc = uncompress(size ? reinterpret_cast<Bytef*>(message.data()) : &empty, &inflated,
                        reinterpret_cast<const Bytef*>(compressed.data()), length);
    if (rc != Z_OK) {
        error = "the record does not inflate (zlib " + std::to_string(rc) + ")";
        message.clear();
        return false;
    }
    if (inflated != size) {
        error = "the record inflates to " + std::to_string(inflated) + " bytes, not " +
                std::to_string(size);
        message.clear();
        return false;
    }
    return true;
}
