/*
 * Tests the per-campaign message store: CMessageStore appends each message as one zlib record to a
 * messages.mqe file in the campaign's folder and returns its position and length, and
 * CMessageStoreReader reads a record back and checks it against the position, length and size a
 * queue row holds. The reader's Read gives Ok, Lost or Unreadable with an error text, while
 * ReadRecord gives a bool. A store may get a lookup that tells where a newly created store file
 * must begin, so rows that still point into a removed file never read another message, and a
 * counter that counts such recreations. The tests also cover folder creation, bad campaign ids,
 * permission errors, and several writers appending to one file at once.
 */
#include "relay/MessageStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "campaign/CampaignId.h"
#include "metrics/Counters.h"
#include "relay/RelayTestFolder.h"
#include "support/Unprivileged.h"

namespace {

const std::string kCampaign = "{0F3C2B1A-9D8E-4C7B-A6F5-E4D3C2B1A098}";

// Builds a message that is the same for the same seed: a header block, then numbered words, with
// about one separator in nine being a line break.
std::string Message(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string text = "From: a@example.com\r\nTo: b@example.com\r\n\r\n";
    while (text.size() < size)
        text += "word" + std::to_string(rng() % 1000) + (rng() % 9 ? " " : "\r\n");
    // Cut to exactly size bytes, which may end the text inside a word.
    text.resize(size);
    return text;
}

class MessageStoreTest : public ::testing::Test {
protected:
    RelayTestFolder folder;
    // The store file of a campaign, as the store itself names it; defaults to the test campaign.
    std::string StorePath(const std::string& id = kCampaign) {
        return CMessageStore::StorePath(folder.Campaigns(), id);
    }
};

TEST_F(MessageStoreTest, FirstRecordCreatesFolderSecondFollowsIt) {
    CMessageStore store(folder.logs, folder.Campaigns(), "CMailRelay::WriteMessage");
    std::string first = Message(2048, 1), second = Message(700, 2);
    int64_t pos1 = -1, pos2 = -1;
    uint32_t len1 = 0, len2 = 0;
    // WriteMessage returns 1 when the record is written and 0 when it is not.
    ASSERT_EQ(store.WriteMessage(kCampaign, first.data(), first.size(), pos1, len1), 1);
    ASSERT_EQ(store.WriteMessage(kCampaign, second.data(), second.size(), pos2, len2), 1);
    // The files are closed before the file size and bytes are checked below.
    store.CloseFiles();
    EXPECT_EQ(pos1, 0);
    // Records are appended back to back: the second begins where the first one ends.
    EXPECT_EQ(pos2, static_cast<int64_t>(len1));
    EXPECT_EQ(std::filesystem::file_size(StorePath()), len1 + len2);

    // Each record is exactly what zlib's compress makes of the message, the second one too
    // (the writer reuses its compressor from one message to the next).
    std::string file = testsupport::ReadFileText(StorePath());
    for (const auto& [text, at, len] :
         {std::tuple{first, pos1, len1}, std::tuple{second, pos2, len2}}) {
        uLongf bound = compressBound(text.size());
        std::string expected(bound, '\0');
        // Uses zlib's default compress, so equal bytes show that the store writes one complete
        // zlib stream per message.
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
    // A zero-byte message still gives a record of a few bytes: the zlib stream's header and
    // trailer.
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
    // Size, position and length must all match the written record exactly; one off in any of them
    // is refused.
    EXPECT_FALSE(
        CMessageStoreReader::ReadRecord(StorePath(), pos, len, text.size() + 1, back, error));
    EXPECT_FALSE(
        CMessageStoreReader::ReadRecord(StorePath(), pos, len, text.size() - 1, back, error));
    EXPECT_FALSE(
        CMessageStoreReader::ReadRecord(StorePath(), pos + 1, len, text.size(), back, error));
    EXPECT_FALSE(
        CMessageStoreReader::ReadRecord(StorePath(), pos, len + 1, text.size(), back, error));
}

// Before a row is sent its record is checked against the row: exactly Length bytes of one
// zlib stream that inflate to exactly MsgSize bytes. Whatever else lies there is "lost" (the
// row can never be delivered); a store that cannot be read now is only "unreadable".
TEST_F(MessageStoreTest, RecordCheckTellsLostRecordsFromUnreadableStores) {
    CMessageStore store(folder.logs, folder.Campaigns(), "CMailRelay::WriteMessage");
    const std::string a = Message(700, 1), b = Message(900, 2);
    int64_t posA = 0, posB = 0;
    uint32_t lenA = 0, lenB = 0;
    ASSERT_EQ(store.WriteMessage(kCampaign, a.data(), a.size(), posA, lenA), 1);
    ASSERT_EQ(store.WriteMessage(kCampaign, b.data(), b.size(), posB, lenB), 1);
    store.CloseFiles();
    // Different lengths make the case that reads record b's offset with record a's length a real
    // mismatch.
    ASSERT_NE(lenA, lenB);
    // Zeros after the records, as a store made anew holds where lost records were.
    const int64_t zeros = posB + lenB;
    std::ofstream(StorePath(), std::ios::app | std::ios::binary) << std::string(4096, '\0');
    // A folder at a store path gives the case where the store exists but cannot be read now.
    const std::string folderStore = folder.Campaigns() + "/folder-store";
    std::filesystem::create_directories(folderStore);

    using Status = CMessageStoreReader::Status;
    // Each case is one locator given to Read, with the status and the part of the error text it
    // must produce.
    struct Case {
        const char* what;
        std::string path;
        int64_t position;
        uint32_t length, size;
        Status status;
        const char* reason;  // part of the error text
    } cases[] = {
        {"the first record", StorePath(), posA, lenA, uint32_t(a.size()), Status::Ok, ""},
        {"the second record", StorePath(), posB, lenB, uint32_t(b.size()), Status::Ok, ""},
        {"length one short", StorePath(), posA, lenA - 1, uint32_t(a.size()), Status::Lost,
         "goes on past"},
        {"length one long", StorePath(), posA, lenA + 1, uint32_t(a.size()), Status::Lost,
         "bytes before the record does"},
        {"message size one more", StorePath(), posA, lenA, uint32_t(a.size() + 1), Status::Lost,
         "inflates to 700 bytes, not 701"},
        {"message size one less", StorePath(), posA, lenA, uint32_t(a.size() - 1), Status::Lost,
         "inflates to more than 699"},
        {"zeros", StorePath(), zeros, lenA, uint32_t(a.size()), Status::Lost, "no zlib stream"},
        {"another record's offset", StorePath(), posB, lenA, uint32_t(a.size()), Status::Lost, ""},
        {"one byte into the record", StorePath(), posA + 1, lenA, uint32_t(a.size()), Status::Lost,
         "no zlib stream"},
        {"beyond the end", StorePath(), zeros + 4096, lenA, uint32_t(a.size()), Status::Lost,
         "beyond the end"},
        {"no store", StorePath(campaign::kNoCampaignId), 0, lenA, uint32_t(a.size()), Status::Lost,
         "there is no store"},
        {"no length", StorePath(), posA, 0, uint32_t(a.size()), Status::Lost, "is no record"},
        {"a folder where the store belongs", folderStore, 0, lenA, uint32_t(a.size()),
         Status::Unreadable, "cannot read"},
    };
    // Message a is 700 bytes long, so a size one too large is refused with "inflates to 700 bytes,
    // not 701", and one too small once inflating passes 699 bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string back, error;
        EXPECT_EQ(CMessageStoreReader::Read(c.path, c.position, c.length, c.size, back, error),
                  c.status);
        if (c.status == Status::Ok) {
            EXPECT_EQ(back, c.position == posA ? a : b);
        } else {
            EXPECT_TRUE(back.empty());
            // On any status but Ok, back is left empty and the error names the reason.
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

// A store removed while queue rows still point into it is made again after the end of
// their records: they read zeros there, never a new message.
TEST_F(MessageStoreTest, StoreMadeAgainBeginsAfterTheRecordsRowsStillPointAt) {
    int64_t referencedEnd = 0;
    std::vector<std::string> asked;
    // Stands in for the database: it records every campaign id it is asked about and answers with
    // the end of the records rows still point at.
    auto lookup = [&](const std::string& id) -> std::optional<int64_t> {
        asked.push_back(id);
        return referencedEnd;
    };
    const std::string old = Message(800, 3), fresh = Message(800, 4);
    CQueueLocator before, after;
    {
        // A first store with referencedEnd still 0, so a new file begins at offset 0.
        CMessageStore store(folder.logs, folder.Campaigns(), "CMailRelay::WriteMessage", lookup);
        ASSERT_EQ(
            store.WriteMessage(kCampaign, old.data(), old.size(), before.position, before.length),
            1);
        EXPECT_EQ(before.position, 0);  // nothing queued yet: a new store begins at 0
        // Sync reports whether the records reached the file; it is checked here before the folder
        // is removed.
        ASSERT_TRUE(store.Sync());
    }
    EXPECT_EQ(asked, std::vector<std::string>{kCampaign});
    // Removes the campaign folder with the old record in it while the old locator is still held.
    std::filesystem::remove_all(folder.Campaigns() + "/" + kCampaign);
    // Rows still reference up to the end of the old record, so a new file must begin there.
    referencedEnd = before.position + before.length;
    CCounter recreated;

    // A new store object that opens no file yet; it gets the counter that counts recreated stores.
    CMessageStore store(folder.logs, folder.Campaigns(), "CMailRelay::WriteMessage", lookup,
                        &recreated);
    ASSERT_EQ(
        store.WriteMessage(kCampaign, fresh.data(), fresh.size(), after.position, after.length), 1);
    ASSERT_TRUE(store.Sync());
    // The fresh record begins where the old one ended, not at 0.
    EXPECT_EQ(after.position, referencedEnd);
    EXPECT_EQ(recreated.Value(), 1u);
    // The file holds zeros up to referencedEnd and then the fresh record, nothing more.
    EXPECT_EQ(std::filesystem::file_size(StorePath()), uint64_t(referencedEnd + after.length));
    std::string back, error;
    // The old locator now points at zeros, so it reads as Lost rather than as the fresh message.
    EXPECT_EQ(CMessageStoreReader::Read(StorePath(), before.position, before.length, old.size(),
                                        back, error),
              CMessageStoreReader::Status::Lost);
    ASSERT_TRUE(CMessageStoreReader::ReadRecord(StorePath(), after.position, after.length,
                                                fresh.size(), back, error))
        << error;
    EXPECT_EQ(back, fresh);
    const std::string activity = folder.Activity();
    // Both the lost store and the offset of the new one are logged to the activity log.
    EXPECT_NE(activity.find("store lost: " + StorePath()), std::string::npos) << activity;
    EXPECT_NE(activity.find("recreated at offset " + std::to_string(referencedEnd)),
              std::string::npos)
        << activity;
    // An existing store is only opened: no question asked.
    store.CloseFiles();
    ASSERT_EQ(
        store.WriteMessage(kCampaign, fresh.data(), fresh.size(), after.position, after.length), 1);
    // Only the two creations asked for an offset; opening the file that already exists did not.
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(MessageStoreTest, StoreIsNotMadeWhileWhereItMustBeginIsUnknown) {
    // A lookup that has no answer: the offset where a new store must begin is unknown.
    CMessageStore store(folder.logs, folder.Campaigns(), "CMailRelay::WriteMessage",
                        [](const std::string&) { return std::optional<int64_t>(); });
    int64_t pos = 0;
    uint32_t len = 0;
    // Rather than risk starting at 0 over records rows may still point at, the store writes
    // nothing.
    EXPECT_EQ(store.WriteMessage(kCampaign, "x", 1, pos, len), 0);
    EXPECT_FALSE(std::filesystem::exists(StorePath()));
    EXPECT_NE(folder.SysErr().find("cannot be read from the database"), std::string::npos)
        << folder.SysErr();
}

TEST_F(MessageStoreTest, OnlyCampaignIdentifiersBecomeFolders) {
    CMessageStore store(folder.logs, folder.Campaigns(), "CMailRelay::WriteMessage");
    int64_t pos = 0;
    uint32_t len = 0;
    // Only braced GUIDs become folder names: a path, an empty id, an id without braces and one
    // with a character that is not hex are each refused.
    for (std::string bad : {"../../etc", "", "0F3C2B1A-9D8E-4C7B-A6F5-E4D3C2B1A098",
                            "{0F3C2B1A-9D8E-4C7B-A6F5-E4D3C2B1A09/}"}) {
        EXPECT_EQ(store.WriteMessage(bad, "x", 1, pos, len), 0) << bad;
    }
    // No folder or file is created for any refused id.
    EXPECT_TRUE(std::filesystem::is_empty(folder.Campaigns()));
    EXPECT_NE(folder.SysErr().find("CMailRelay::WriteMessage::CreateFile: "), std::string::npos);
    // A GUID in another letter case names the campaign's one folder, never a second one.
    EXPECT_EQ(store.WriteMessage("{0f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098}", "x", 1, pos, len), 1);
    // The folder name is the upper-case form of the id, so both letter cases share one store.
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
    // The open file is removed from under the store.
    std::filesystem::remove_all(folder.Campaigns());
    // The first record went into the removed file, so Sync fails.
    EXPECT_FALSE(store.Sync()) << "records written into a removed file are not durable";
    // The next write creates the campaigns folder and the campaign folder again and opens a new
    // file.
    ASSERT_EQ(store.WriteMessage(kCampaign, "second", 6, pos, len), 1);
    EXPECT_TRUE(store.Sync());
    // The new file starts empty, so the record begins at 0; no lookup was given, so there is
    // nothing to begin after.
    EXPECT_EQ(pos, 0);
    std::string back, error;
    ASSERT_TRUE(CMessageStoreReader::ReadRecord(StorePath(kCampaign), pos, len, 6, back, error))
        << error;
    EXPECT_EQ(back, "second");
}

TEST_F(MessageStoreTest, UncreatableCampaignsFolderIsReportedOnce) {
    std::filesystem::remove_all(folder.Campaigns());
    std::ofstream(folder.Campaigns()) << "a file where the folder belongs";
    // The third argument is the context every error message starts with.
    CMessageStore store(folder.logs, folder.Campaigns(), "CDbMailRelay::WriteMessage");
    int64_t pos = 0;
    uint32_t len = 0;
    EXPECT_EQ(store.WriteMessage(kCampaign, "x", 1, pos, len), 0);
    std::string log = folder.SysErr();
    size_t at = log.find("CDbMailRelay::WriteMessage::CreateFile: ");
    ASSERT_NE(at, std::string::npos) << log;
    // The first failure is logged, and no second entry from creating a folder or file follows it.
    EXPECT_EQ(log.find("CDbMailRelay::WriteMessage::Create", at + 1), std::string::npos);
}

TEST_F(MessageStoreTest, ReadOnlyStoreGivesCreateFileContext) {
    // The folder exists, so the failure can only come from opening the file.
    std::filesystem::create_directories(folder.Campaigns() + "/" + kCampaign);
    { std::ofstream(StorePath()) << ""; }
    ::chmod(StorePath().c_str(), 0444);
    // The mode refuses writing to anyone but root: the writer runs without root.
    testsupport::GiveToUnprivileged(folder.root);
    // Copied out so the function run without root does not touch the fixture object itself.
    std::string campaigns = folder.Campaigns();
    CServiceLogs& logs = folder.logs;
    // Runs the write without root and returns its result; the message below reads -1 as the writer
    // not having run.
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
    // Nothing was appended to the read-only file.
    EXPECT_EQ(std::filesystem::file_size(StorePath()), 0u);
}

// Writers in several threads, each with its own store object (as separate processes
// would have), append to one file: every record still inflates to exactly its message.
TEST_F(MessageStoreTest, ConcurrentWritersNeverInterleave) {
    // 600 records in all, spread over four threads.
    constexpr int kThreads = 4, kPerThread = 150;
    // What one successful write returned, kept with its text for checking afterwards.
    struct Written {
        int64_t pos;
        uint32_t len;
        std::string text;
    };
    // Each thread appends only to its own list, so the threads need no lock while they write.
    std::vector<std::vector<Written>> written(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A separate store per thread, so nothing is shared between writers but the file
            // itself.
            CMessageStore store(folder.logs, folder.Campaigns(), "CMailRelay::WriteMessage");
            for (int i = 0; i < kPerThread; ++i) {
                // Sizes vary from 100 to 6099 bytes and each text has its own seed, so any mix-up
                // shows when a record is inflated.
                Written w{0, 0, Message(100 + (t * 977 + i * 131) % 6000, t * 1000 + i)};
                if (store.WriteMessage(kCampaign, w.text.data(), w.text.size(), w.pos, w.len) == 1)
                    written[t].push_back(std::move(w));
                // Closing every 50 writes makes each store reopen the shared file while the others
                // keep appending.
                if (i % 50 == 49) store.CloseFiles();
            }
        });
    for (auto& th : threads) th.join();
    uint64_t total = 0;
    std::vector<std::pair<int64_t, uint32_t>> spans;
    for (const auto& list : written) {
        // Every write must have succeeded.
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
    // After sorting by position, each record must begin exactly where the previous one ended,
    // starting at 0.
    int64_t expect = 0;
    for (const auto& [pos, len] : spans) {
        ASSERT_EQ(pos, expect);
        expect += len;
    }
    // The summed record lengths account for every byte of the file.
    EXPECT_EQ(std::filesystem::file_size(StorePath()), total);
}

}  // namespace
