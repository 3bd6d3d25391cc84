/*
 * Tests the secure PDF mail service and its converter. The service picks up job files from its
 * folder and hands them to a fixed number of workers, with a cap on how many jobs are in flight.
 * Each worker reads its job, converts and encrypts the documents with outside programs, and then
 * either stores one queue message per recipient or logs why the job was dropped. Job files stay in
 * the folder until their job finishes. The converter tests drive CPdfConverter directly in the
 * same work folder: time-outs, killing of hung programs and their helpers, encryption with awkward
 * passwords, and keeping job HTML off the network.
 */
#include "securepdf/SecurePdfMail.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/DbAccess.h"
#include "platform/NetworkNamespace.h"
#include "relay/CampaignCache.h"
#include "relay/RelayTestFolder.h"
#include "securepdf/PdfCommandLines.h"
#include "support/ChildProcess.h"
#include "support/RunProgram.h"
#include "support/TestDatabase.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

// Waits (generously) for a condition the workers bring about; its last value.
template <typename Predicate>
bool WaitUntil(Predicate predicate) {
    // Two minutes is far above the normal run time, so slow machines do not fail. The predicate is
    // asked once more after the loop, so a success right at the deadline still counts.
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
    // The text ends with </job>, six characters long, which is why tests insert extra elements at
    // size() - 6.
    return xml + "</tolist></job>";
}

// Paths that cannot exist, so any document conversion fails to start; jobs without documents need
// neither program.
PdfPrograms NoPrograms() {
    PdfPrograms programs;
    programs.converter = "/nonexistent/converter";
    programs.pdfTool = "/nonexistent/tool";
    return programs;
}

TEST(SecurePdfWorkerCount, TwicetheProcessorsWithinTwoAndSixteen) {
    // Twice the processor count, raised to at least 2 and capped at 16: 7 processors give 14, 8
    // give 16, 64 still give 16, and 0 gives 2.
    const std::pair<unsigned, int> cases[] = {{0, 2},  {1, 2},   {2, 4},  {7, 14},
                                              {8, 16}, {16, 16}, {64, 16}};
    for (auto [processors, workers] : cases)
        EXPECT_EQ(CSecurePdfMail::WorkerCount(processors), workers) << processors;
}

TEST(SecurePdfEncryption, UserAndOwnerSlotsAndAesKeyLengths) {
    // In these cases only a key text of exactly 256 selects 256 bits; lists, other numbers, words
    // and the empty text all give 128.
    const std::pair<const char*, const char*> keys[] = {
        {"128", "128"}, {"40", "128"},      {"40 128 256", "128"}, {"128 AES", "128"},
        {"256", "256"}, {"128 256", "128"}, {"other", "128"},      {"", "128"}};
    for (auto [key, bits] : keys) EXPECT_EQ(pdfargs::EncryptionKeyLength(key), bits) << key;

    CPdfDocument document;
    document.userPassword = "-user \"pw\"\n";
    document.ownerPassword = "owner\\pw";
    EXPECT_EQ(pdfargs::EncryptionJobJson(document, "a.pdf", "a_e.pdf"),
              "{\"inputFile\": \"a.pdf\", \"outputFile\": \"a_e.pdf\", \"encrypt\": "
              "{\"userPassword\": \"-user \\\"pw\\\"\\u000a\", \"ownerPassword\": \"owner\\\\pw\", "
              "\"128bit\": {\"useAes\": \"y\"}}}\n");
    // With no owner password, the user password is written in its place, and a 256-bit key gets an
    // empty option object instead of the AES switch used at 128 bits.
    document.ownerPassword.clear();
    document.encKey = "256";
    EXPECT_NE(pdfargs::EncryptionJobJson(document, "a.pdf", "a_e.pdf")
                  .find("\"ownerPassword\": \"-user \\\"pw\\\"\\u000a\", \"256bit\": {}}"),
              std::string::npos);
}

TEST(SecurePdfTitle, TheCatalogReferenceOfTheShownTrailer) {
    // Only /Root followed by two numbers and R yields a reference; a missing generation number, a
    // non-number or a trailer without /Root gives an empty result.
    const std::pair<const char*, const char*> cases[] = {
        {"<< /ID [ <77> <77> ] /Root 1 0 R /Size 27 >>", "1 0 R"},
        {"<< /Root 12 3 R >>", "12 3 R"},
        {"<< /Size 27 >>", ""},
        {"<< /Root 1 R >>", ""},
        {"<< /Root x 0 R >>", ""},
        {"", ""}};
    for (auto [trailer, root] : cases)
        EXPECT_EQ(pdfargs::RootReferenceOf(trailer), root) << trailer;
}

class SecurePdfMailTest : public ::testing::Test {
protected:
    // Every test's options start from the folder defaults and the fixture's connection text, and
    // get unusable programs unless the test replaces them.
    CSecurePdfMail::Options Options(int workers, bool start) {
        CSecurePdfMail::Options options = CSecurePdfMail::Options::For(folder.folders, connString);
        options.workerCount = workers;
        options.startWorkers = start;
        options.programs = NoPrograms();
        return options;
    }
    // Writes the job into the service's watched folder and returns the full path, so tests can
    // later check whether the file still exists.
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
    // Workers are not started, so jobs that are handed over stay in flight and the counts can be
    // read.
    CSecurePdfMail mail(Options(2, false), folder.logs, folder.settings, campaigns);
    EXPECT_EQ(mail.PendingCount(), 10u);
    mail.DispatchPending();
    // 2 workers allow 2 x 2 + 1 = 5 jobs in flight, which leaves 5 of the 10 pending.
    EXPECT_EQ(mail.InFlight(), 5);
    EXPECT_EQ(mail.PendingCount(), 5u);
    // More than 2 x 2 in flight: nothing more is handed over.
    mail.DispatchPending();
    EXPECT_EQ(mail.InFlight(), 5);
    EXPECT_EQ(mail.PendingCount(), 5u);
    mail.Shutdown();
    EXPECT_EQ(mail.InFlight(), 0);
    // Shutdown empties the in-flight count but removes no job file, since no job ran.
    for (const std::string& path : paths) EXPECT_TRUE(fs::exists(path)) << path;
}

class SecurePdfJobTest : public SecurePdfMailTest,
                         public ::testing::WithParamInterface<TestDatabase::Engine> {
protected:
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
        // The engine's connection text replaces the fixture's empty one, so these jobs can store
        // queue rows.
        connString = database->ConnString();
    }
    std::unique_ptr<TestDatabase> database;
};

TEST_P(SecurePdfJobTest, AJobLeftInTheFolderIsDoneAfterARestart) {
    // Three recipients and no campaign.
    const std::string path = Job("{A1}.pdat", JobXml("", 3));
    {
        // Handed over, but the stop came first: the file stays.
        CSecurePdfMail first(Options(2, false), folder.logs, folder.settings, campaigns);
        first.DispatchPending();
        EXPECT_EQ(first.InFlight(), 1);
    }
    ASSERT_TRUE(fs::exists(path));
    // Workers are started this time, so the file left behind by the first instance is picked up
    // again.
    CSecurePdfMail second(Options(2, true), folder.logs, folder.settings, campaigns);
    second.DispatchPending();
    ASSERT_TRUE(WaitUntil([&] { return second.FinishedJobs() == 1; }));
    EXPECT_FALSE(fs::exists(path));
    // One stored message per recipient, so 3 recipients give 3 queue rows.
    EXPECT_EQ(second.StoredMessages(), 3u);
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendQueue"), "3");
    // The first copy keeps the job's identifier, the others get new ones in braces.
    EXPECT_EQ(database->Scalar("SELECT COUNT(DISTINCT sq_msgid) FROM SendQueue"), "3");
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendQueue WHERE sq_toaddr = 'r0@example.com' "
                               "AND LOWER(sq_msgid) = '{0f8fad5b-d9cb-469f-a165-70867728950e}'"),
              "1");
}

TEST_P(SecurePdfJobTest, JobsThatCannotBeMailedEndWithALine) {
    // The 4000-byte maximum message size also becomes the job size limit named in one of the
    // reasons below.
    folder.settings.ApplyRows({{"MaxMessageSize", "4000"}});
    const std::string unknown =
        Job("{B1}.pdat", JobXml("{11111111-2222-3333-4444-555555555555}", 2));
    // Inserts text just before the final </job>.
    auto withInside = [](std::string xml, const std::string& inside) {
        return xml.insert(xml.size() - 6, inside);
    };
    // Cutting the last 12 characters leaves this text ending in '</t', in the middle of the tolist
    // end tag.
    const std::string whole = JobXml("", 1);
    const struct {
        std::string xml;
        std::string reason;
    } dropped[] = {
        // The converter cannot be started: the document has no PDF to attach.
        {withInside(whole, "<pdfdoc><filename>a.pdf</filename><toc><![CDATA[p]]></toc></pdfdoc>"),
         "the conversion of document 1 ('a.pdf') failed."},
        {"<job><fromaddress>f@example.com</fromaddress></job>", "no recipients."},
        {whole.substr(0, whole.size() - 12), "the file breaks off before its end."},
        {"<!DOCTYPE job>" + whole,
         "the file has a document type declaration, which is not accepted."},
        {withInside(whole, "<subject>" + std::string(4000, 's') + "</subject>"),
         "the file is larger than the job size limit of 4000 bytes."},
        {withInside(whole,
                    "<headers><item><name>Content-Type</name><value>text/html</value>"
                    "</item></headers>"),
         "the header 'Content-Type' is not allowed in a job."},
        {withInside(whole,
                    "<headers><item><name>mime-version</name><value>2.0</value>"
                    "</item></headers>"),
         "the header 'mime-version' is not allowed in a job."},
        {withInside(whole,
                    "<headers><item><name>X-KOVA-MsgID</name><value>x</value>"
                    "</item></headers>"),
         "the header 'X-KOVA-MsgID' is not allowed in a job."},
    };
    std::vector<std::string> paths{unknown};
    for (const auto& job : dropped)
        paths.push_back(Job("{C" + std::to_string(paths.size()) + "}.pdat", job.xml));
    CSecurePdfMail mail(Options(2, true), folder.logs, folder.settings, campaigns);
    // At most 2 x workers + 1 jobs are handed over at a time.
    ASSERT_TRUE(WaitUntil([&] {
        // Dispatch is repeated inside the wait because 9 jobs are more than the 5 that 2 workers
        // may have in flight.
        mail.DispatchPending();
        return mail.FinishedJobs() == paths.size();
    })) << mail.FinishedJobs();
    // Dropped and refused jobs also count as finished, and their files are removed as well.
    for (const std::string& path : paths) EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendQueue"), "0");
    const std::string activity = folder.Activity();
    const std::string refused = "99,0,Failed to add into the queue(INVALIDCAMPAIGNID).";
    size_t lines = 0;
    for (size_t at = activity.find(refused); at != std::string::npos;
         at = activity.find(refused, at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << activity;
    for (size_t i = 0; i < std::size(dropped); ++i)
        EXPECT_NE(activity.find("99,0,Secure PDF job '" + paths[i + 1] +
                                "' dropped: " + dropped[i].reason),
                  std::string::npos)
            << dropped[i].reason << "\n"
            << activity;
}

TEST_P(SecurePdfJobTest, LargeTextsAreConvertedAndMailedWhole) {
    folder.settings.ApplyRows({{"MaxMessageSize", std::to_string(64u << 20)}});
    CSecurePdfMail::Options options = Options(2, true);
    // Default programs, so the real converter and PDF tool run.
    options.programs = PdfPrograms();
    // An 11 MB page that renders small: most of it is a comment.
    const std::string page = "<p>Statement</p><!-- " + std::string(11u << 20, 'c') + " -->";
    // A 50 MiB body which, together with the 11 MiB page, stays under the 64 MiB limit set above.
    const std::string body = "<p>" + std::string(50u << 20, 'b') + "</p>";
    std::string xml = JobXml("", 1);
    xml.insert(xml.size() - 6, "<bodyhtml><![CDATA[" + body +
                                   "]]></bodyhtml><pdfdoc><filename>s.pdf</filename><toc>"
                                   "<![CDATA[" +
                                   page + "]]></toc></pdfdoc>");
    Job("{D1}.pdat", xml);
    CSecurePdfMail mail(std::move(options), folder.logs, folder.settings, campaigns);
    mail.DispatchPending();
    ASSERT_TRUE(WaitUntil([&] { return mail.FinishedJobs() == 1; })) << folder.Activity();
    EXPECT_EQ(mail.StoredMessages(), 1u) << folder.Activity() << folder.SysErr();
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendQueue"), "1");
    // No line reports a dropped job, so the large texts were neither cut nor refused.
    EXPECT_EQ(folder.Activity().find("dropped"), std::string::npos) << folder.Activity();
}

TEST_P(SecurePdfJobTest, TheStopEndsARunningConversionAndKeepsTheJob) {
    CSecurePdfMail::Options options = Options(2, true);
    // A converter that writes its pid file and never ends.
    options.programs->converter = std::string(KOVA_BIN_DIR) + "/hanging_converter";
    std::string xml = JobXml("", 1);
    xml.insert(xml.size() - 6,
               "<pdfdoc><filename>a.pdf</filename><toc><![CDATA[p]]></toc></pdfdoc>");
    const std::string path = Job("{E1}.pdat", xml);
    // The hanging converter writes its pid into the service's job folder; the test waits for that
    // file to know the conversion has begun.
    const std::string pidFile = folder.folders.securePdf + "/hanging.pid";
    CSecurePdfMail mail(std::move(options), folder.logs, folder.settings, campaigns);
    mail.DispatchPending();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(pidFile); }));
    mail.Shutdown();
    const std::string pid = testsupport::ReadFileText(pidFile);
    ASSERT_FALSE(pid.empty());
    // The file's first line is the pid, and that process must be gone after Shutdown.
    EXPECT_TRUE(testsupport::ProcessEnded(pid.substr(0, pid.find('\n'))));
    // Done again at the next start.
    EXPECT_TRUE(fs::exists(path));
    // A job stopped midway is not counted as finished.
    EXPECT_EQ(mail.FinishedJobs(), 0u);
}

// Each job test runs under both SQLite and PostgreSQL, and the test name carries the engine's
// name.
INSTANTIATE_TEST_SUITE_P(Engines, SecurePdfJobTest,
                         ::testing::Values(TestDatabase::Engine::SQLite,
                                           TestDatabase::Engine::PostgreSQL),
                         [](const auto& info) { return TestDatabase::EngineName(info.param); });

class PdfConverterTest : public ::testing::Test {
protected:
    // Converter tests work in the service's job folder, where the HTML pages are written and the
    // PDFs appear.
    std::string Work() const { return folder.folders.securePdf; }
    RelayTestFolder folder;
};

TEST_F(PdfConverterTest, AConverterThatHangsIsKilledAtTheTimeOut) {
    PdfPrograms programs;
    programs.converter = std::string(KOVA_BIN_DIR) + "/hanging_converter";
    // One second per program run, so the hanging converter is killed quickly.
    programs.timeout = std::chrono::seconds(1);
    CPdfConverter converter(folder.logs, programs, Work());
    CPdfDocument document;
    document.pdfName = "hang.pdf";
    testsupport::WriteFileText(Work() + "/page.htm", "<p>page</p>");
    // Reaching only the per-program limit gives kNotConverted, not a job time-out.
    EXPECT_EQ(converter.RunWkhtmltopdf(document, "", {"page.htm"}), PdfResult::kNotConverted);
    const std::string pid = testsupport::ReadFileText(Work() + "/hanging.pid");
    ASSERT_FALSE(pid.empty());
    // /proc holds an entry for each live process, so its absence shows the converter was ended.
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
    EXPECT_EQ(converter.RunWkhtmltopdf(document, "", {"page.htm"}), PdfResult::kDone);
    // The encrypted copy is named after the PDF, with _e added before the extension.
    EXPECT_EQ(document.encryptedName, "statement_e.pdf");
    EXPECT_TRUE(fs::exists(Work() + "/statement_e.pdf"));
    EXPECT_NE(folder.SysErr().find("PDF load error"), std::string::npos) << folder.SysErr();
    // Neither the passwords' file nor a part is left behind.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(Work()))
        left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    // Sorted so the listing can be compared with exactly the page, the plain PDF and the encrypted
    // PDF.
    EXPECT_EQ(left, (std::vector<std::string>{"page.htm", "statement.pdf", "statement_e.pdf"}));
}

TEST_F(PdfConverterTest, AConverterWithAHelperIsKilledWithItAndTheJobHasOneTimeBound) {
    // A wrapper that starts a helper and waits for it, as converter scripts do.
    const std::string wrapper = Work() + "/wrapper.sh";
    // The script writes its helper's pid to helper.pid in the working folder and then waits 300 s
    // for it, far past either limit.
    testsupport::WriteFileText(wrapper, "#!/bin/sh\nsleep 300 &\necho $! > helper.pid\nwait\n");
    // owner_all lets the test user run the script.
    fs::permissions(wrapper, fs::perms::owner_all);
    testsupport::WriteFileText(Work() + "/page.htm", "<p>page</p>");
    struct Case {
        std::chrono::milliseconds program, job;
        PdfResult result;
        const char* logged;
    } cases[] = {
        {std::chrono::milliseconds(1000), std::chrono::milliseconds(600000),
         PdfResult::kNotConverted, "wrapper.sh' was killed after 1 s."},
        {std::chrono::milliseconds(600000), std::chrono::milliseconds(1000), PdfResult::kJobTimeOut,
         "wrapper.sh' was killed when the job's 1 s were up."},
    };
    // The first case trips the 1 s per-program limit and gives kNotConverted; the second trips the
    // 1 s job limit and gives kJobTimeOut, each with its own log line.
    for (const Case& c : cases) {
        PdfPrograms programs;
        programs.converter = wrapper;
        programs.timeout = c.program;
        programs.jobTimeout = c.job;
        CPdfConverter converter(folder.logs, programs, Work());
        CPdfDocument document;
        document.pdfName = "hang.pdf";
        EXPECT_EQ(converter.RunWkhtmltopdf(document, "", {"page.htm"}), c.result) << c.logged;
        // The next document of the job gets no time at all.
        if (c.result == PdfResult::kJobTimeOut) {
            EXPECT_EQ(converter.RunWkhtmltopdf(document, "", {"page.htm"}), PdfResult::kJobTimeOut);
        }
        const std::string pid = testsupport::ReadFileText(Work() + "/helper.pid");
        ASSERT_FALSE(pid.empty());
        // The helper, a child of the wrapper, must have ended too, not only the wrapper itself.
        EXPECT_TRUE(testsupport::ProcessEnded(pid.substr(0, pid.find('\n')))) << pid;
        EXPECT_NE(folder.SysErr().find(c.logged), std::string::npos) << folder.SysErr();
    }
}

TEST_F(PdfConverterTest, TheVersionQuestionEndsAtTheStop) {
    // Set by the thread below and read by the converter query while it waits.
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // Once the converter runs (its pid file is written), the service stops.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(Work() + "/hanging.pid") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = true;
    });
    // Expected to return false here once the stop is set, instead of waiting on a converter that
    // never ends.
    EXPECT_FALSE(PdfPrograms::AsksConverterTakesObjects(
        std::string(KOVA_BIN_DIR) + "/hanging_converter", Work(), &stop));
    stopper.join();
    const std::string pid = testsupport::ReadFileText(Work() + "/hanging.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(testsupport::ProcessEnded(pid.substr(0, pid.find('\n'))));
}

TEST_F(PdfConverterTest, EveryPasswordEncryptsAndTheTitleIsSet) {
    testsupport::WriteFileText(Work() + "/one.htm", "<p>One</p>");
    testsupport::WriteFileText(Work() + "/two.htm", "<p>Two</p>");
    // Passwords that look like switches, hold a newline, run to 127 bytes, or carry quotes and
    // backslashes.
    const std::string passwords[] = {"-dash", "--x", "line\nbreak", std::string(127, 'p'),
                                     "quote\" back\\slash"};
    for (const std::string& password : passwords) {
        CPdfConverter converter(folder.logs, PdfPrograms(), Work());
        CPdfDocument document;
        document.pdfName = "doc.pdf";
        document.title = "Kontoauszug \"März\" -x";
        document.userPassword = password;
        // Only the 127-byte password is longer than 100, so it alone is encrypted at 256 bits.
        document.encKey = password.size() > 100 ? "256" : "128";
        ASSERT_EQ(converter.RunWkhtmltopdf(document, "", {"one.htm", "two.htm"}), PdfResult::kDone)
            << password << folder.SysErr();
        const std::string encrypted = Work() + "/" + document.encryptedName;
        // qpdf: 0 when a password is needed; it opens the file with it and not without.
        EXPECT_EQ(
            testsupport::RunProgram({"/usr/bin/qpdf", "--requires-password", encrypted}).status, 0)
            << password;
        // The check must fail without a password, which shows the file really is encrypted.
        EXPECT_NE(testsupport::RunProgram({"/usr/bin/qpdf", "--check", encrypted}).status, 0)
            << password;
        EXPECT_EQ(testsupport::RunProgram(
                      {"/usr/bin/qpdf", "--check", "--password=" + password, encrypted})
                      .status,
                  0)
            << password;
        // Poppler opens 256-bit files only with passwords of up to 32 bytes: the long one's
        // title is read from the PDF before its encryption.
        const bool popplerOpens = password.size() <= 32;
        const testsupport::ProgramResult info = testsupport::RunProgram(
            popplerOpens
                ? std::vector<std::string>{"/usr/bin/pdfinfo", "-upw", password, encrypted}
                : std::vector<std::string>{"/usr/bin/pdfinfo", Work() + "/" + document.pdfName});
        EXPECT_EQ(info.status, 0) << password << info.err;
        EXPECT_NE(info.out.find("Title:           Kontoauszug \"März\" -x\n"), std::string::npos)
            << info.out;
        // Two HTML pages give a two-page PDF.
        EXPECT_NE(info.out.find("Pages:           2\n"), std::string::npos) << info.out;
        // Neither job file is left behind.
        for (const auto& entry : fs::directory_iterator(Work()))
            EXPECT_NE(entry.path().extension(), ".json") << entry.path();
    }
}

// Counts the connections made to it; with redirectTo, answers each with a redirect there.
class CountingListener {
public:
    // Binding port 0 on the loopback address lets the system pick a free port, which getsockname
    // then reads back. On any failure the port stays 0 and no thread starts, which the test
    // asserts against.
    explicit CountingListener(int redirectTo = 0) : m_redirectTo(redirectTo) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // The serving thread polls in 50 ms steps, so it sees m_stop and ends soon after the flag is
    // set.
    ~CountingListener() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }
    int Port() const { return m_port; }
    int Connections() const { return m_connections; }

private:
    void Serve() {
        while (!m_stop) {
            pollfd waiting{m_fd, POLLIN, 0};
            // A poll that times out or fails starts the loop again, so the stop flag is checked at
            // least every 50 ms.
            if (::poll(&waiting, 1, 50) != 1) continue;
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) continue;
            // Counted at accept, before any answer, so even a connection that is closed at once is
            // seen.
            ++m_connections;
            const std::string answer =
                "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(m_redirectTo) +
                "/redirected\r\n\r\n";
            // Only the redirector answers; the target closes each connection without a reply.
            if (m_redirectTo != 0) (void)!::write(client, answer.data(), answer.size());
            ::close(client);
        }
    }
    int m_fd = -1;
    int m_port = 0;
    int m_redirectTo;
    // Atomic because Serve writes it while the test thread reads it.
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(PdfConverterTest, JobHtmlReachesNoNetwork) {
    CountingListener target;
    CountingListener redirector(target.Port());
    ASSERT_NE(target.Port(), 0);
    ASSERT_NE(redirector.Port(), 0);
    // URLs on the target by address, plus one on the redirector that would forward to the target.
    const std::string local = "http://127.0.0.1:" + std::to_string(target.Port());
    const std::string redirect = "http://127.0.0.1:" + std::to_string(redirector.Port());
    testsupport::WriteFileText(
        Work() + "/page.htm",
        "<html><head><style>@import url(\"" + local +
            "/import.css\");</style></head><body>"
            "<p>Statement</p><iframe src=\"" +
            local +
            "/frame\"></iframe>"
            "<img src=\"" +
            local + "/image.png\"><img src=\"http://localhost:" + std::to_string(target.Port()) +
            "/by-name.png\">"
            "<iframe src=\"" +
            redirect + "/moved\"></iframe></body></html>");
    // The converter's proxy switch alone, and with the network namespace where it exists.
    std::vector<std::vector<std::string>> containments{{}};
    // Where the platform can run a program without a network, its prefix is tried as a second
    // containment.
    std::vector<std::string> prefix = platform::NetworklessCommandPrefix(Work(), nullptr);
    if (!prefix.empty()) containments.push_back(prefix);
    for (const auto& networkless : containments) {
        PdfPrograms programs;
        programs.networkless = networkless;
        CPdfConverter converter(folder.logs, programs, Work());
        CPdfDocument document;
        document.pdfName = "page.pdf";
        EXPECT_EQ(converter.RunWkhtmltopdf(document, "", {"page.htm"}), PdfResult::kDone)
            << networkless.size() << folder.SysErr();
        EXPECT_TRUE(fs::exists(Work() + "/page.pdf"));
    }
    // Neither listener saw a connection in either run, whether from the stylesheet import, the
    // frames, the images by address or by localhost name, or the redirect.
    EXPECT_EQ(target.Connections(), 0);
    EXPECT_EQ(redirector.Connections(), 0);
}

}  // namespace
