#include "relay/MessageStore.h"

#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>

#include "config/AppConfig.h"
#include "campaign/CampaignId.h"

namespace {
// Stores kept open at once; a drain that touches more campaigns reopens the oldest.
constexpr size_t kMaxOpenStores = 64;
}  // namespace

CMessageStore::CMessageStore(std::string campaignsFolder, std::string logContext)
    : m_campaignsFolder(std::move(campaignsFolder)), m_logContext(std::move(logContext)) {}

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
    SysErrLog()->WriteSysError(context.c_str(), error);
}

CMessageStore::Store* CMessageStore::OpenStore(const std::string& campaignId) {
    if (auto it = m_stores.find(campaignId); it != m_stores.end()) {
        // A store removed by hand while open would swallow records nobody can read.
        if (it->second->file.IsLinked()) return it->second.get();
        m_stores.erase(it);
    }
    std::string path = StorePath(m_campaignsFolder, campaignId);
    if (path.empty()) {
        LogSysError("CreateFile", campaign::StoreFolderName(campaignId).empty() ? EINVAL : ENAMETOOLONG);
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
        SysErrLog()->WriteText((m_logContext + "::compress").c_str(), "-5");
        return 0;
    }
    uLongf compressedLength = compressBound(static_cast<uLong>(dataLength));
    std::unique_ptr<Bytef[]> buffer(new (std::nothrow) Bytef[compressedLength]);
    if (!buffer) {
        SysErrLog()->WriteText((m_logContext + "::compress").c_str(),
                               std::to_string(Z_MEM_ERROR).c_str());
        return 0;
    }
    int rc = compress(buffer.get(), &compressedLength, reinterpret_cast<const Bytef*>(data),
                      static_cast<uLong>(dataLength));
    if (rc != Z_OK) {
        SysErrLog()->WriteText((m_logContext + "::compress").c_str(), std::to_string(rc).c_str());
        return 0;
    }
    length = static_cast<uint32_t>(compressedLength);

    Store* store = OpenStore(campaignId);
    if (!store) return 0;
    int64_t start = 0;
    int error = 0;
    platform::CAppendFile::Stage stage;
    if (!store->file.Append(buffer.get(), compressedLength, start, error, stage)) {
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
