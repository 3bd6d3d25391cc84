#include "relay/MessageStore.h"

#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <vector>

#include "campaign/CampaignId.h"
#include "db/DbAccess.h"
#include "log/ServiceLogs.h"
#include "metrics/Counters.h"
#include "platform/InputFile.h"
#include "platform/Paths.h"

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
                             std::string logContext, ReferencedEnd referencedEnd,
                             CCounter* recreated)
    : m_logs(logs),
      m_campaignsFolder(std::move(campaignsFolder)),
      m_logContext(std::move(logContext)),
      m_referencedEnd(std::move(referencedEnd)),
      m_recreated(recreated) {}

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
    if (int error = OpenOrCreate(campaignId, path, store->file); error != 0) return nullptr;
    if (m_stores.size() >= kMaxOpenStores) {
        Sync();
        CloseFiles();
    }
    return m_stores.emplace(campaignId, std::move(store)).first->second.get();
}

// The campaign folder is made, with its parents, on first use; a folder removed meanwhile is
// made again, a bounded number of times. A store that has to be made while queue rows still
// point into a lost one begins after their records, so that none of those rows ever reads a
// new message: they read zeros there, which no record check passes.
int CMessageStore::OpenOrCreate(const std::string& campaignId, const std::string& path,
                                platform::CAppendFile& file) {
    std::optional<int64_t> start;
    for (int attempt = 0;; ++attempt) {
        int error = file.OpenExisting(path);
        if (error != ENOENT) {
            if (error != 0) LogSysError("CreateFile", error);
            return error;
        }
        if (!start) start = m_referencedEnd ? m_referencedEnd(campaignId) : 0;
        if (!start) {
            // Where the lost store's records ended is not known: nothing is written, so the
            // message is not answered as stored.
            m_logs.SysErr().WriteText((m_logContext + "::CreateFile").c_str(),
                                      ("the store " + path +
                                       " is missing and the end of its queued records cannot "
                                       "be read from the database; it is not made now")
                                          .c_str());
            return EAGAIN;
        }
        error = file.CreateStartingAt(path, *start);
        if (error == 0) {
            if (*start > 0) ReportStoreLost(path, *start);
            return 0;
        }
        if (error == EEXIST) continue;  // made by another writer meanwhile
        if (error != ENOENT || attempt >= 3) {
            LogSysError("CreateFile", error);
            return error;
        }
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (ec) {
            LogSysError("CreateDirectory", ec.value());
            return ec.value();
        }
    }
}

void CMessageStore::ReportStoreLost(const std::string& path, int64_t start) {
    if (m_recreated) m_recreated->Add();
    const std::string text = "store lost: " + path +
                             " was missing while queue rows still point into it; recreated at "
                             "offset " +
                             std::to_string(start) +
                             ", so that those rows are reported, never sent with new content";
    m_logs.Activity().Write(LogSource::kRuntime, LogCode::kFailure, "%s.\r\n", text.c_str());
    m_logs.SysErr().WriteText((m_logContext + "::CreateFile").c_str(), text.c_str());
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

CMessageStore::ReferencedEnd QueueReferencedEnd(CDbTarget database) {
    return
        [database = std::move(database)](const std::string& campaignId) -> std::optional<int64_t> {
            CDbAccess db(database);
            try {
                db.Open();
                const int64_t end = db.SendQueueReferencedEnd(campaignId);
                db.Close();
                return end;
            } catch (const CDbError&) {
                db.Close();
                return std::nullopt;
            }
        };
}

CMessageStoreReader::Status CMessageStoreReader::Inflate(const std::string& record, uint32_t size,
                                                         std::string& message, std::string& error) {
    message.assign(size, '\0');
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        error = "zlib cannot start";
        message.clear();
        return Status::Unreadable;
    }
    // One byte more room than the message needs, so that a stream that goes on is seen.
    Bytef spare = 0;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(record.data()));
    stream.avail_in = static_cast<uInt>(record.size());
    stream.next_out = size ? reinterpret_cast<Bytef*>(message.data()) : &spare;
    stream.avail_out = size ? size : 1;
    int rc = inflate(&stream, Z_FINISH);
    if (rc == Z_BUF_ERROR && stream.avail_out == 0 && size > 0) {
        stream.next_out = &spare;
        stream.avail_out = 1;
        rc = inflate(&stream, Z_FINISH);
    }
    const uLong produced = stream.total_out;
    const uInt leftIn = stream.avail_in;
    inflateEnd(&stream);
    if (rc == Z_STREAM_END && produced == size && leftIn == 0) return Status::Ok;
    message.clear();
    if (rc == Z_MEM_ERROR) {
        error = "zlib has no memory";
        return Status::Unreadable;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
        error = "the bytes are no zlib stream of this message (zlib " + std::to_string(rc) + ")";
    else if (produced > size)
        error = "the record inflates to more than " + std::to_string(size) + " bytes";
    else if (rc != Z_STREAM_END)
        error =
            "the zlib stream goes on past the record's " + std::to_string(record.size()) + " bytes";
    else if (leftIn != 0)
        error = "the zlib stream ends " + std::to_string(leftIn) + " bytes before the record does";
    else
        error = "the record inflates to " + std::to_string(produced) + " bytes, not " +
                std::to_string(size);
    return Status::Lost;
}

CMessageStoreReader::Status CMessageStoreReader::Read(const std::string& storePath,
                                                      int64_t position, uint32_t length,
                                                      uint32_t size, std::string& message,
                                                      std::string& error) {
    message.clear();
    if (position < 0 || length == 0) {
        error = "position " + std::to_string(position) + ", length " + std::to_string(length) +
                " is no record";
        return Status::Lost;
    }
    std::string record;
    int rc = 0;
    try {
        rc = platform::ReadFileAt(storePath, position, length, record);
    } catch (const std::bad_alloc&) {
        rc = ENOMEM;
    }
    if (rc != 0) {
        if (rc == ENOENT) {
            error = "there is no store " + storePath;
            return Status::Lost;
        }
        error = "cannot read " + storePath + ": " + platform::SystemErrorText(rc);
        return Status::Unreadable;
    }
    if (record.size() != length) {
        error =
            "the record at " + std::to_string(position) + " lies beyond the end of " + storePath;
        return Status::Lost;
    }
    Status status = Status::Unreadable;
    try {
        status = Inflate(record, size, message, error);
    } catch (const std::bad_alloc&) {
        error = "no memory for " + std::to_string(size) + " bytes";
    }
    if (status != Status::Ok) error = "the record at " + std::to_string(position) + ": " + error;
    return status;
}

bool CMessageStoreReader::ReadRecord(const std::string& storePath, int64_t position,
                                     uint32_t length, uint32_t size, std::string& message,
                                     std::string& error) {
    return Read(storePath, position, length, size, message, error) == Status::Ok;
}
