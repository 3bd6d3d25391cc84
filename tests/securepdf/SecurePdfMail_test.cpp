#include "securepdf/SecurePdfMail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "db/DbAccess.h"
#include "relay/CampaignCache.h"
#include "relay/RelayTestFolder.h"
#include "securepdf/PdfCommandLines.h"
#include "support/TestDatabase.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

// Waits (generously) for a condition the workers bring about; its last value.
template <typename Predicate>
bool WaitUntil(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!predicate() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return predicate();
}

std::string JobXml(const std::string& campaignId, int recipients) {
    std::string xml = "<job><id>{0f8fad5b-d9cb-469f-a165-70867728950e}</id>";
    if (!campaignId.empty()) xml += "<campaignid>" + campaignId + "</campaignid>";
    xml +=
        "<fromaddress>from@example.com</fromaddress><subject>Statement</subject>"
        "<bodytext><![CDATA[Your statement is attached.]]></bodytext><tolist>";
    for (int i = 0; i < recipients; ++i)
        xml +=
            "<item><address>r" + std::to_string(i) + "@example.com</address><name>R</name></item>";
    return xml + "</tolist></job>";
}

PdfPrograms NoPrograms() {
    PdfPrograms programs;
    programs.converter = "/nonexistent/converter";
    programs.pdfTool = "/nonexistent/tool";
    return programs;
}

TEST(SecurePdfWorkerCount, TwicetheProcessorsWithinTwoAndSixteen) {
    const std::pair<unsigned, int> cases[] = {{0, 2},  {1, 2},   {2, 4},  {7, 14},
                                              {8, 16}, {16, 16}, {64, 16}};
    for (auto [processors, workers] : cases)
        EXPECT_EQ(CSecurePdfMail::WorkerCount(processors), workers) << processors;
}

TEST(SecurePdfEncryption, UserAndOwnerSlotsAndAesKeyLengths) {
    const std::pair<const char*, const char*> keys[] = {
        {"128", "128"}, {"40", "128"},      {"40 128 256", "128"}, {"128 AES", "128"},
        {"256", "256"}, {"128 256", "128"}, {"other", "128"},      {"", "128"}};
    for (auto [key, bits] : keys) EXPECT_EQ(pdfargs::EncryptionKeyLength(key), bits) << key;

    CPdfDocument document;
    document.userPassword = "user pw";
    document.ownerPassword = "owner pw";
    EXPECT_EQ(pdfargs::EncryptionArguments(document, "a.pdf", "a_e.pdf"),
              (std::vector<std::string>{"--encrypt", "user pw", "owner pw", "128", "--use-aes=y",
                                        "--", "a.pdf", "a_e.pdf"}));
    document.ownerPassword.clear();
    document.encKey = "256";
    EXPECT_EQ(pdfargs::EncryptionArguments(document, "a.pdf", "a_e.pdf"),
              (std::vector<std::string>{"--encrypt", "user pw", "user pw", "256", "--", "a.pdf",
                                        "a_e.pdf"}));
}

class SecurePdfMailTest : public ::testing::Test {
protected:
    CSecurePdfMail::Options Options(int workers, bool start) {
        CSecurePdfMail::Options options = CSecurePdfMail::Options::For(folder.folders, connString);
        options.workerCount = workers;
        options.startWorkers = start;
        options.programs = NoPrograms();
        return options;
    }
    std::string Job(const std::string& name, const std::string& xml) {
        const std::string path = folder.folders.securePdf + "/" + name;
        testsupport::WriteFileText(path, xml);
        return path;
    }
    RelayTestFolder folder;
    CCampaignCache campaigns{folder.logs};
    std::string connString;  // none: no job reaches the database
};

TEST_F(SecurePdfMailTest, DispatchHandsOverAtMostTwiceTheWorkersPlusOne) {
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i) paths.push_back(Job("job" + std::to_string(i) + ".pdat", "<j/>"));
    CSecurePdfMail mail(Options(2, false), folder.logs, folder.settings, campaigns);
    EXPECT_EQ(mail.PendingCount(), 10u);
    mail.DispatchPending();
    EXPECT_EQ(mail.InFlight(), 5);
    EXPECT_EQ(mail.PendingCount(), 5u);
    // More than 2 x 2 in flight: nothing more is handed over.
    mail.DispatchPending();
    EXPECT_EQ(mail.InFlight(), 5);
    EXPECT_EQ(mail.PendingCount(), 5u);
    mail.Shutdown();
    EXPECT_EQ(mail.InFlight(), 0);
    for (const std::string& path : paths) EXPECT_TRUE(fs::exists(path)) << path;
}

class SecurePdfJobTest : public SecurePdfMailTest,
                         public ::testing::WithParamInterface<TestDatabase::Engine> {
protected:
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
        connString = database->ConnString();
    }
    std::unique_ptr<TestDatabase> database;
};

TEST_P(SecurePdfJobTest, AJobLeftInTheFolderIsDoneAfterARestart) {
    const std::string path = Job("{A1}.pdat", JobXml("", 3));
    {
        // Handed over, but the stop came first: the file stays.
        CSecurePdfMail first(Options(2, false), folder.logs, folder.settings, campaigns);
        first.DispatchPending();
        EXPECT_EQ(first.InFlight(), 1);
    }
    ASSERT_TRUE(fs::exists(path));
    CSecurePdfMail second(Options(2, true), folder.logs, folder.settings, campaigns);
    second.DispatchPending();
    ASSERT_TRUE(WaitUntil([&] { return second.FinishedJobs() == 1; }));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(second.StoredMessages(), 3u);
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendQueue"), "3");
    // The first copy keeps the job's identifier, the others get new ones in braces.
    EXPECT_EQ(database->Scalar("SELECT COUNT(DISTINCT sq_msgid) FROM SendQueue"), "3");
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendQueue WHERE sq_toaddr = 'r0@example.com' "
                               "AND LOWER(sq_msgid) = '{0f8fad5b-d9cb-469f-a165-70867728950e}'"),
              "1");
}

TEST_P(SecurePdfJobTest, JobsThatCannotBeMailedEndWithALine) {
    const std::string unknown =
        Job("{B1}.pdat", JobXml("{11111111-2222-3333-4444-555555555555}", 2));
    // The converter cannot be started: the document has no PDF to attach.
    std::string noPdf = JobXml("", 1);
    noPdf.insert(noPdf.size() - 6,
                 "<pdfdoc><filename>a.pdf</filename><toc><![CDATA[p]]></toc></pdfdoc>");
    const std::string unconverted = Job("{B2}.pdat", noPdf);
    const std::string nobody =
        Job("{B3}.pdat", "<job><fromaddress>f@example.com</fromaddress></job>");
    CSecurePdfMail mail(Options(2, true), folder.logs, folder.settings, campaigns);
    mail.DispatchPending();
    ASSERT_TRUE(WaitUntil([&] { return mail.FinishedJobs() == 3; }));
    for (const std::string& path : {unknown, unconverted, nobody}) EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendQueue"), "0");
    const std::string activity = folder.Activity();
    const std::string refused = "99,0,Failed to add into the queue(INVALIDCAMPAIGNID).";
    size_t lines = 0;
    for (size_t at = activity.find(refused); at != std::string::npos;
         at = activity.find(refused, at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << activity;
    EXPECT_NE(activity.find("99,0,Secure PDF job '" + unconverted +
                            "' dropped: the message cannot be composed"),
              std::string::npos)
        << activity;
    EXPECT_NE(activity.find("99,0,Secure PDF job '" + nobody + "' dropped: no recipients."),
              std::string::npos)
        << activity;
}

INSTANTIATE_TEST_SUITE_P(Engines, SecurePdfJobTest,
                         ::testing::Values(TestDatabase::Engine::SQLite,
                                           TestDatabase::Engine::PostgreSQL),
                         [](const auto& info) { return TestDatabase::EngineName(info.param); });

class PdfConverterTest : public ::testing::Test {
protected:
    std::string Work() const { return folder.folders.securePdf; }
    RelayTestFolder folder;
};

TEST_F(PdfConverterTest, AConverterThatHangsIsKilledAtTheTimeOut) {
    PdfPrograms programs;
    programs.converter = std::string(KOVA_BIN_DIR) + "/hanging_converter";
    programs.timeout = std::chrono::seconds(1);
    CPdfConverter converter(folder.logs, programs, Work());
    CPdfDocument document;
    document.pdfName = "hang.pdf";
    testsupport::WriteFileText(Work() + "/page.htm", "<p>page</p>");
    bool encryptionFailed = false;
    EXPECT_FALSE(converter.RunWkhtmltopdf(document, "", {"page.htm"}, encryptionFailed));
    const std::string pid = testsupport::ReadFileText(Work() + "/hanging.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
    EXPECT_NE(folder.SysErr().find("hanging_converter' was killed after 1 s."), std::string::npos)
        << folder.SysErr();
}

TEST_F(PdfConverterTest, APageWithAResourceThatCannotLoadIsStillConverted) {
    CPdfConverter converter(folder.logs, PdfPrograms(), Work());
    CPdfDocument document;
    document.pdfName = "statement.pdf";
    document.userPassword = "secret";
    testsupport::WriteFileText(Work() + "/page.htm",
                               "<p>Balance</p><img src=\"file:///etc/hostname\">");
    bool encryptionFailed = true;
    EXPECT_TRUE(converter.RunWkhtmltopdf(document, "", {"page.htm"}, encryptionFailed));
    EXPECT_FALSE(encryptionFailed);
    EXPECT_EQ(document.encryptedName, "statement_e.pdf");
    EXPECT_TRUE(fs::exists(Work() + "/statement_e.pdf"));
    EXPECT_NE(folder.SysErr().find("PDF load error"), std::string::npos) << folder.SysErr();
    // Neither the passwords' file nor a part is left behind.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(Work()))
        left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"page.htm", "statement.pdf", "statement_e.pdf"}));
}

}  // namespace
