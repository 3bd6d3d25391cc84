#include "relay/MessageStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "campaign/CampaignId.h"
#include "relay/RelayTestFolder.h"
#include "support/Unprivileged.h"

namespace {

const std::string kCampaign = "{0F3C2B1A-9D8E-4C7B-A6F5-E4D3C2B1A098}";

std::string Message(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string text = "From: a@example.com\r\nTo: b@example.com\r\n\r\n";
    while (text.size() < size)
        text += "word" + std::to_string(rng() % 1000) + (rng() % 9 ? " " : "\r\n");
    text.resize(size);
    return text;
}

class MessageStoreTest : public ::testing::Test {
protected:
    RelayTestFolder folder;
    std::string StorePath(const std::string& id = kCampaign) {
        return CMessageStore::StorePath(folder.Campaigns(), id);
    }
};

TEST_F(MessageStoreTest, FirstRecordCreatesFolderSecondFollowsIt) {
    CMessageStore store(folder.logs, folder.Campaigns(), "CMailRelay::WriteMessage");
    std::string first = Message(2048, 1), second = Message(700, 2);
    int64_t pos1 = -1, pos2 = -1;
    uint32_t len1 = 0, len2 = 0;
    ASSERT_EQ(store.WriteMessage(kCampaign, first.data(), first.size(), pos1, len1), 1);
    ASSERT_EQ(store.WriteMessage(kCampaign, second.data(), second.size(), pos2, len2), 1);
    store.CloseFiles();
    EXPECT_EQ(pos1, 0);
    EXPECT_EQ(pos2, static_cast<int64_t>(len1));
    EXPECT_EQ(std::filesystem::file_size(StorePath()), len1 + len2);

    // Each record is exactly what zlib's compress makes of the message, the second one too
    // (the writer reuses its compressor from one message to the next).
    std::string file = testsupport::ReadFileText(StorePath());
    for (const auto& [text, at, len] :
         {std::tuple{first, pos1, len1}, std::tuple{second, pos2, len2}}) {
        uLongf bound = compressBound(text.size());
        std::string expected(bound, '\0');
        ASSERT_EQ(compress(reinterpret_cast<Bytef*>(expected.data()), &bound,
                           reinterpret_cast<const Bytef*>(text.data()), text.size()),
                  Z_OK);
        EXPECT_EQ(file.substr(static_cast<size_t>(at), len), expected.substr(0, bound));
    }

    std::string back, error;
    ASSERT_TRUE(CMessageStoreReader::ReadRecord(StorePath(), pos1, len1, first.size(), back, error))
        << error;
    EXPECT_EQ(back, first);
    ASSERT_TRUE(
        CMessageStoreReader::ReadRecord(StorePath(), pos2, len2, second.size(), back, error))
        << error;
    EXPECT_EQ(back, second);
}

TEST_F(MessageStoreTest, EmptyMessageIsAValidRecord) {
    CMessageStore store(folder.logs, folder.Campaigns(), "CMailRelay::WriteMessage");
    int64_t pos = -1;
    uint32_t len = 0;
    ASSERT_EQ(store.WriteMessage(campaign::kNoCampaignId, "", 0, pos, len), 1);
    EXPECT_EQ(pos, 0);
    EXPECT_GT(len, 0u);
    std::string back, error;
    EXPECT_TRUE(CMessageStoreReader::ReadRecord(StorePath(campaign::kNoCampaignId), pos, len, 0,
                                                back, error))
        << error;
    EXPECT_TRUE(back.empty());
}

TEST_F(MessageStoreTest, ReaderRefusesWrongLocators) {
    CMessageStore store(folder.logs, folder.Campaigns(), "CMailRelay::WriteMessage");
    std::string text = Message(500, 3);
    int64_t pos = 0;
    uint32_t len = 0;
    ASSERT_EQ(store.WriteMessage(kCampaign, text.data(), text.size(), pos, len), 1);
    store.CloseFiles();
    std::string back, error;
    EXPECT_FALSE(
        CMessageStoreReader::ReadRecord(StorePath(), pos, len, text.size() + 1, back, error));
    EXPECT_FALSE(
        CMessageStoreReader::ReadRecord(StorePath(), pos, len, text.size() - 1, back, error));
    EXPECT_FALSE(
        CMessageStoreReader::ReadRecord(StorePath(), pos + 1, len, text.size(), back, error));
    EXPECT_FALSE(
        CMessageStoreReader::ReadRecord(StorePath(), pos, len + 1, text.size(), back, error));
}

TEST_F(MessageStoreTest, OnlyCampaignIdentifiersBecomeFolders) {
    CMessageStore store(folder.logs, folder.Campaigns(), "CMailRelay::WriteMessage");
    int64_t pos = 0;
    uint32_t len = 0;
    for (std::string bad : {"../../etc", "", "0F3C2B1A-9D8E-4C7B-A6F5-E4D3C2B1A098",
                            "{0F3C2B1A-9D8E-4C7B-A6F5-E4D3C2B1A09/}"}) {
        EXPECT_EQ(store.WriteMessage(bad, "x", 1, pos, len), 0) << bad;
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.Campaigns()));
    EXPECT_NE(folder.SysErr().find("CMailRelay::WriteMessage::CreateFile: "), std::string::npos);
    // A GUID in another letter case names the campaign's one folder, never a second one.
    EXPECT_EQ(store.WriteMessage("{0f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098}", "x", 1, pos, len), 1);
    EXPECT_TRUE(std::filesystem::exists(folder.Campaigns() +
                                        "/{0F3C2B1A-9D8E-4C7B-A6F5-E4D3C2B1A098}/messages.mqe"));
    EXPECT_FALSE(
        std::filesystem::exists(folder.Campaigns() + "/{0f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098}"));
}

TEST_F(MessageStoreTest, RemovedFoldersAreMadeAgainWithTheirParents) {
    // Removed by hand while the store is open: the next write goes to a new file that a
    // reader finds, not into the removed one.
    CMessageStore store(folder.logs, folder.Campaigns(), "CMailRelay::WriteMessage");
    int64_t pos = 0;
    uint32_t len = 0;
    ASSERT_EQ(store.WriteMessage(kCampaign, "first", 5, pos, len), 1);
    std::filesystem::remove_all(folder.Campaigns());
    EXPECT_FALSE(store.Sync()) << "records written into a removed file are not durable";
    ASSERT_EQ(store.WriteMessage(kCampaign, "second", 6, pos, len), 1);
    EXPECT_TRUE(store.Sync());
    EXPECT_EQ(pos, 0);
    std::string back, error;
    ASSERT_TRUE(CMessageStoreReader::ReadRecord(StorePath(kCampaign), pos, len, 6, back, error))
        << error;
    EXPECT_EQ(back, "second");
}

TEST_F(MessageStoreTest, UncreatableCampaignsFolderIsReportedOnce) {
    std::filesystem::remove_all(folder.Campaigns());
    std::ofstream(folder.Campaigns()) << "a file where the folder belongs";
    CMessageStore store(folder.logs, folder.Campaigns(), "CDbMailRelay::WriteMessage");
    int64_t pos = 0;
    uint32_t len = 0;
    EXPECT_EQ(store.WriteMessage(kCampaign, "x", 1, pos, len), 0);
    std::string log = folder.SysErr();
    size_t at = log.find("CDbMailRelay::WriteMessage::CreateFile: ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("CDbMailRelay::WriteMessage::Create", at + 1), std::string::npos);
}

TEST_F(MessageStoreTest, ReadOnlyStoreGivesCreateFileContext) {
    std::filesystem::create_directories(folder.Campaigns() + "/" + kCampaign);
    { std::ofstream(StorePath()) << ""; }
    ::chmod(StorePath().c_str(), 0444);
    // The mode refuses writing to anyone but root: the writer runs without root.
    testsupport::GiveToUnprivileged(folder.root);
    std::string campaigns = folder.Campaigns();
    CServiceLogs& logs = folder.logs;
    int written = testsupport::RunUnprivileged([&] {
        CMessageStore store(logs, campaigns, "CMailRelay::WriteMessage");
        int64_t pos = 0;
        uint32_t len = 0;
        return store.WriteMessage(kCampaign, "x", 1, pos, len);
    });
    EXPECT_EQ(written, 0) << "1: written, -1: the writer did not run";
    EXPECT_NE(folder.SysErr().find("CMailRelay::WriteMessage::CreateFile: Permission denied"),
              std::string::npos)
        << folder.SysErr();
    EXPECT_EQ(std::filesystem::file_size(StorePath()), 0u);
}

// Writers in several threads, each with its own store object (as separate processes
// would have), append to one file: every record still inflates to exactly its message.
TEST_F(MessageStoreTest, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 4, kPerThread = 150;
    struct Written {
        int64_t pos;
        uint32_t len;
        std::string text;
    };
    std::vector<std::vector<Written>> written(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            CMessageStore store(folder.logs, folder.Campaigns(), "CMailRelay::WriteMessage");
            for (int i = 0; i < kPerThread; ++i) {
                Written w{0, 0, Message(100 + (t * 977 + i * 131) % 6000, t * 1000 + i)};
                if (store.WriteMessage(kCampaign, w.text.data(), w.text.size(), w.pos, w.len) == 1)
                    written[t].push_back(std::move(w));
                if (i % 50 == 49) store.CloseFiles();
            }
        });
    for (auto& th : threads) th.join();
    uint64_t total = 0;
    std::vector<std::pair<int64_t, uint32_t>> spans;
    for (const auto& list : written) {
        ASSERT_EQ(list.size(), static_cast<size_t>(kPerThread));
        for (const auto& w : list) {
            std::string back, error;
            ASSERT_TRUE(CMessageStoreReader::ReadRecord(StorePath(), w.pos, w.len, w.text.size(),
                                                        back, error))
                << error;
            ASSERT_EQ(back, w.text);
            total += w.len;
            spans.emplace_back(w.pos, w.len);
        }
    }
    // The records tile the file with no gap and no overlap.
    std::sort(spans.begin(), spans.end());
    int64_t expect = 0;
    for (const auto& [pos, len] : spans) {
        ASSERT_EQ(pos, expect);
        expect += len;
    }
    EXPECT_EQ(std::filesystem::file_size(StorePath()), total);
}

}  // namespace
