// Arbitrary bytes as an uploaded XDATA file, read record by record by the relay worker:
// records of a 524-byte header (sender, recipient, sizes) and a zlib stream. Every record
// that is taken must become a relay message whose addresses fit their fields whole.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/ServiceSettings.h"
#include "db/DbAccess.h"
#include "db/DbSchema.h"
#include "log/ServiceLogs.h"
#include "mime/address/SplitAddress.h"
#include "relay/CampaignCache.h"
#include "relay/MailRelay.h"
#include "relay/XdataFileList.h"
#include "relay/XdataRecord.h"

namespace {

// What the relay worker gives its XDATA list; the logs stay closed.
struct XdataService {
    CServiceLogs logs;
    CServiceSettings settings;
    CCampaignCache campaigns{logs};
    CXdataFileList list{logs, settings, campaigns};
};

std::filesystem::path g_folder;
std::unique_ptr<CDbAccess> g_db;
std::unique_ptr<XdataService> g_service;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_folder =
        std::filesystem::temp_directory_path() / ("kova-xdata-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(g_folder);
    // Campaign lookups of the records' messages go to a real (empty) database.
    g_db = std::make_unique<CDbAccess>("sqlite:" + (g_folder / "kova.db").string());
    g_db->Open();
    CreateOrUpgradeSchema(*g_db);
    g_db->Close();
    g_service = std::make_unique<XdataService>();
    g_service->settings.ApplyRows({{"MaxMessageSize", "65536"}});
    std::atexit([] {
        g_service.reset();
        g_db.reset();
        std::error_code ec;
        std::filesystem::remove_all(g_folder, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = (g_folder / "upload.xdat").string();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    xdata::CRecordReader reader;
    if (!reader.Open(path, 0)) return 0;
    xdata::Record record;
    std::vector<char> buffer;
    while (reader.Next(record)) {
        std::unique_ptr<CMailRelay> message =
            g_service->list.MessageOf(record, *g_db, 65536, buffer);
        if (!message) continue;
        if (mime::Utf16Length(message->GetSender()) > CMailRelay::kMaxAddress) __builtin_trap();
        for (const auto& recipient : message->GetRecipients())
            if (recipient.empty() || mime::Utf16Length(recipient) > CMailRelay::kMaxAddress)
                __builtin_trap();
        // A taken message is never queued for nobody.
        if (message->GetRecipients().size() != 1) __builtin_trap();
    }
    return 0;
}
