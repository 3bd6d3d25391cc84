// Delivery into the local Maildir, and the choice of delivery in the sender's settings.
#include "sender/OutboxTransport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "config/SettingsFile.h"
#include "sender/SenderSettings.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a folder named after it under the temp directory, removed before and after, so
// the transport always starts with no Maildir.
class OutboxTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / testsupport::CurrentTestFolderName("kova-outbox");
        fs::remove_all(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    // Lists the files delivered to new/; directory_iterator throws if that folder does not exist.
    std::vector<fs::path> Delivered() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder / "new")) files.push_back(entry);
        return files;
    }

    fs::path folder;
};

TEST_F(OutboxTransportTest, EachRecipientGetsAWholeFileWithItsEnvelope) {
    COutboxTransport transport(folder.string());
    // 8-bit bytes, a lone dot line and no line end at the end: kept as stored.
    const std::string content =
        "From: a@b\r\nTo: c@d\r\n\r\n.\r\nGr\xc3\xbc\xc3\x9f"
        "e";
    // Every recipient gets its own file: Return-Path and Delivered-To lines, then the content byte
    // for byte, with no dot-stuffing and no added line end. Files are compared as a set because
    // their names and order are not fixed here.
    const auto results =
        transport.Deliver({"shop@example.com", {"r1@example.org", "r2@example.org"}, content});
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) {
        EXPECT_EQ(result.outcome, RecipientResult::Outcome::Delivered) << result.text;
        EXPECT_EQ(result.code, 250);
    }
    const auto files = Delivered();
    ASSERT_EQ(files.size(), 2u);
    std::set<std::string> texts;
    for (const auto& file : files) texts.insert(testsupport::ReadFileText(file));
    EXPECT_EQ(
        texts,
        (std::set<std::string>{
            "Return-Path: <shop@example.com>\r\nDelivered-To: r1@example.org\r\n" + content,
            "Return-Path: <shop@example.com>\r\nDelivered-To: r2@example.org\r\n" + content}));
    // Nothing is left in tmp/ after delivery, and cur/ is made even though nothing goes there.
    EXPECT_TRUE(fs::is_empty(folder / "tmp"));
    EXPECT_TRUE(fs::is_directory(folder / "cur"));
}

// A recipient with CR LF in it would add a header line to the file. It is refused with 553 as
// Failed, not TryLater, and no file is written.
TEST_F(OutboxTransportTest, AnAddressWithALineBreakIsRefusedForGood) {
    COutboxTransport transport(folder.string());
    const auto results =
        transport.Deliver({"shop@example.com", {"x@example.org\r\nBcc: y@example.org"}, "x"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, RecipientResult::Outcome::Failed);
    EXPECT_EQ(results[0].code, 553);
    EXPECT_TRUE(Delivered().empty());
}

// A plain file where the Maildir should be stops the folders from being made, and that counts as
// TryLater, not Failed.
TEST_F(OutboxTransportTest, AFolderThatCannotBeMadeIsATemporaryFailure) {
    fs::create_directories(folder);
    std::ofstream(folder / "blocker") << "a file where the Maildir should be";
    COutboxTransport transport((folder / "blocker").string());
    const auto results = transport.Deliver({"shop@example.com", {"r@example.org"}, "x"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, RecipientResult::Outcome::TryLater);
}

// Delivery defaults to outbox, a Smart Host alone switches to smarthost, and an explicit
// Delivery=outbox beats it. Delivery=smarthost without a host, an unknown mode and port 99999 are
// all refused; refused rows check only that an error was given.
TEST(SenderDeliverySettingTest, OutboxUnlessASmartHostIsNamed) {
    const struct {
        const char* text;
        bool ok;
        SenderSettings::Delivery delivery;
    } rows[] = {
        {"", true, SenderSettings::Delivery::Outbox},
        {"Smart Host=relay.example:587\n", true, SenderSettings::Delivery::SmartHost},
        {"Delivery=outbox\nSmart Host=relay.example:587\n", true, SenderSettings::Delivery::Outbox},
        {"Delivery=smarthost\n", false, SenderSettings::Delivery::Outbox},
        {"Delivery=pigeon\n", false, SenderSettings::Delivery::Outbox},
        {"Smart Host=relay.example:99999\n", false, SenderSettings::Delivery::Outbox},
    };
    for (const auto& row : rows) {
        CSettingsFile file;
        ASSERT_TRUE(file.LoadText(std::string("Conn String=sqlite:kova.db\n") + row.text));
        SenderSettings settings;
        std::string error;
        EXPECT_EQ(settings.Load(file, "/opt/kova", error), row.ok) << row.text << error;
        if (row.ok) {
            EXPECT_EQ(settings.delivery, row.delivery) << row.text;
        } else {
            EXPECT_FALSE(error.empty()) << row.text;
        }
    }
}

}  // namespace
