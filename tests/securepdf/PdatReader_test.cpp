/*
 * Tests the job file reader: each test writes XML to a temporary folder, calls ParsePDAT with a
 * size limit, and checks either the job fields it fills or the error kind and reason it returns.
 * The reader matches element names without regard to case and keeps identifiers only in GUID form,
 * with braces removed. It takes body, page and cover HTML only from CDATA and the subject only
 * from text. It refuses files that break off, are malformed, exceed the limit or carry a document
 * type declaration.
 */
#include "securepdf/PdatReader.h"

#include <gtest/gtest.h>

#include "relay/RelayTestFolder.h"
#include "support/TestFiles.h"

namespace {

// 64 MiB, that is 67,108,864 bytes; every test except the size cases reads under this limit.
constexpr uint64_t kLimit = 64u << 20;

class PdatReaderTest : public ::testing::Test {
protected:
    // Writes the XML to job.pdat, parses it and marks the test failed if the result is not whole,
    // but still returns the job so its fields can be checked.
    CSecurePdfJob Read(const std::string& xml) {
        CSecurePdfJob job;
        job.path = (folder.root / "job.pdat").string();
        testsupport::WriteFileText(job.path, xml);
        const PdatReadResult result = ParsePDAT(job, folder.logs, kLimit);
        EXPECT_TRUE(result.Whole()) << result.reason;
        return job;
    }
    RelayTestFolder folder;
};

constexpr const char* kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST_F(PdatReaderTest, ReadsEveryFieldWithNamesInAnyCase) {
    CSecurePdfJob job = Read(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Job>\n"
        "<ID>{0f8fad5b-d9cb-469f-a165-70867728950e}</ID><CampaignId>" +
        std::string(kGuid) +
        "</CampaignId><FromAddress>from@example.com</FromAddress><fromname>Från Ö</fromname>"
        "<charset>utf-8</charset><encoding>base64</encoding><priority>1</priority>"
        "<replyto>reply@example.com</replyto><Subject>Your statement</Subject>"
        "<traceurl>http://t.example/t</traceurl>"
        "<bodytext><![CDATA[\xEF\xBB\xBFplain]]></bodytext>"
        "<bodyhtml><![CDATA[\xEF\xBB\xBF<p>html</p>]]></bodyhtml>"
        "<TOLIST><item><address>a@example.com</address><name>A</name></item>"
        "<item><address>b@example.com</address><name>B</name></item></TOLIST>"
        "<cclist><item><address>c@example.com</address><name>C</name></item></cclist>"
        "<bcclist><item><address>d@example.com</address><name>D</name></item></bcclist>"
        "<headers><item><name>X-One</name><value>1</value></item></headers>"
        "<pdfdoc><filename>s.pdf</filename><pagesize>A5</pagesize><marginleft>10mm</marginleft>"
        "<title>T</title><orientation>Landscape</orientation><outline>TRUE</outline>"
        "<ownerpassword>o</ownerpassword><userpassword>u</userpassword><enckey>256</enckey>"
        "<cover><![CDATA[cover]]></cover><toc><![CDATA[p1]]></toc><toc><![CDATA[p2]]></toc>"
        "<toc><![CDATA[p3]]></toc></pdfdoc></Job>\n");
    EXPECT_EQ(job.id, kGuid);  // stored without braces
    EXPECT_EQ(job.campaignId, kGuid);
    EXPECT_EQ(job.fromAddress, "from@example.com");
    // Non-ASCII text in a UTF-8 file comes back as the same UTF-8 bytes.
    EXPECT_EQ(job.fromName, "Från Ö");
    EXPECT_EQ(job.charset, "utf-8");
    EXPECT_EQ(job.encoding, "base64");
    EXPECT_EQ(job.priority, "1");
    EXPECT_EQ(job.replyTo, "reply@example.com");
    EXPECT_EQ(job.subject, "Your statement");
    EXPECT_EQ(job.traceUrl, "http://t.example/t");
    EXPECT_EQ(job.bodyText, "plain");  // the byte order mark removed
    EXPECT_EQ(job.bodyHtml, "<p>html</p>");
    ASSERT_EQ(job.to.size(), 2u);
    EXPECT_EQ(job.to[1].address, "b@example.com");
    EXPECT_EQ(job.to[1].name, "B");
    ASSERT_EQ(job.cc.size(), 1u);
    ASSERT_EQ(job.bcc.size(), 1u);
    EXPECT_EQ(job.bcc[0].address, "d@example.com");
    ASSERT_EQ(job.headers.size(), 1u);
    EXPECT_EQ(job.headers[0], std::make_pair(std::string("X-One"), std::string("1")));
    ASSERT_EQ(job.documents.size(), 1u);
    const CPdfDocument& d = job.documents[0];
    EXPECT_EQ(d.fileName, "s.pdf");
    EXPECT_EQ(d.pageSize, "A5");
    EXPECT_EQ(d.marginLeft, "10mm");
    EXPECT_EQ(d.title, "T");
    EXPECT_EQ(d.orientation, "Landscape");
    // The value TRUE in capitals turns the outline flag on.
    EXPECT_TRUE(d.outline);
    EXPECT_EQ(d.ownerPassword, "o");
    EXPECT_EQ(d.userPassword, "u");
    EXPECT_EQ(d.encKey, "256");
    EXPECT_EQ(d.coverHtml, "cover");
    // Each toc element adds one page, in file order.
    EXPECT_EQ(d.pageHtml, (std::vector<std::string>{"p1", "p2", "p3"}));
}

TEST_F(PdatReaderTest, IdentifiersThatAreNoGuidStayEmpty) {
    struct Case {
        const char* text;
        const char* stored;
    } cases[] = {
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", kGuid},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
        {"{{0f8fad5b-d9cb-469f-a165-70867728950e}}", kGuid},
        {"0f8fad5b-d9cb-469f-a165-70867728950", ""},
        {"not a guid", ""},
        {"0f8fad5bd9cb469fa16570867728950e", ""},
    };
    // Braces are stripped even when doubled and upper case is kept as written, while a value one
    // hex digit short, plain words or a GUID without dashes leave the field empty.
    for (const Case& c : cases) {
        CSecurePdfJob job = Read(std::string("<j><id>") + c.text + "</id><campaignid>" + c.text +
                                 "</campaignid></j>");
        EXPECT_EQ(job.id, c.stored) << c.text;
        EXPECT_EQ(job.campaignId, c.stored) << c.text;
    }
}

TEST_F(PdatReaderTest, TextAndCdataOnlyWhereEachBelongs) {
    CSecurePdfJob job = Read(
        "<j><bodytext>plain given as text</bodytext><bodyhtml>html as text</bodyhtml>"
        "<subject><![CDATA[subject as cdata]]></subject>"
        "<pdfdoc><toc>page as text</toc><cover>cover as text</cover></pdfdoc></j>");
    // A body given as plain text is ignored, and so is a subject given as CDATA; each field stays
    // empty rather than taking the other form.
    EXPECT_EQ(job.bodyText, "");
    EXPECT_EQ(job.bodyHtml, "");
    EXPECT_EQ(job.subject, "");
    ASSERT_EQ(job.documents.size(), 1u);
    EXPECT_TRUE(job.documents[0].pageHtml.empty());
    EXPECT_EQ(job.documents[0].coverHtml, "");
}

TEST_F(PdatReaderTest, DocumentsStartEmptyAndDefaultsHold) {
    CSecurePdfJob job = Read(
        "<j><pdfdoc><filename>one.pdf</filename><userpassword>u</userpassword>"
        "<toc><![CDATA[p]]></toc></pdfdoc><pdfdoc><filename>two.pdf</filename></pdfdoc></j>");
    // Each pdfdoc starts from defaults: the second inherits neither the first's password nor its
    // page, its key length is 128 and its outline is off.
    ASSERT_EQ(job.documents.size(), 2u);
    const CPdfDocument& second = job.documents[1];
    EXPECT_EQ(second.fileName, "two.pdf");
    EXPECT_TRUE(second.pageHtml.empty());
    EXPECT_EQ(second.userPassword, "");
    EXPECT_EQ(second.encKey, "128");
    EXPECT_FALSE(second.outline);
}

TEST_F(PdatReaderTest, ItemsOutsideListsAndPrefixedNamesAreDropped) {
    CSecurePdfJob job = Read(
        "<j xmlns:p=\"urn:x\"><item><address>lost@example.com</address></item>"
        "<p:subject>prefixed</p:subject>"
        "<tolist><item><address>a@example.com</address><name>A</name></item></tolist>"
        "<item><address>after@example.com</address></item></j>");
    // A prefixed element is not read as the subject, and an item outside any list is added to no
    // list, whether it comes before or after the tolist.
    EXPECT_EQ(job.subject, "");
    ASSERT_EQ(job.to.size(), 1u);
    EXPECT_EQ(job.to[0].address, "a@example.com");
    EXPECT_TRUE(job.cc.empty());
    EXPECT_TRUE(job.headers.empty());
}

TEST_F(PdatReaderTest, AFileThatCannotBeReadWholeSaysWhy) {
    const std::string secret = (folder.root / "secret.txt").string();
    testsupport::WriteFileText(secret, "SECRET-CONTENT");
    // 27 bytes long, so a limit of 26 refuses it and a limit of exactly 27 accepts it.
    const std::string whole = "<j><subject>s</subject></j>";
    // Each case gives the file text, the size limit, the expected error kind and the expected
    // start of the reason. Truncated files, including an empty one, count as broken off rather
    // than malformed.
    struct Case {
        std::string xml;
        uint64_t limit;
        PdatReadError error;
        const char* reason;
    } cases[] = {
        {"<j><subject>before</subject><tolist><item><address>b@exa", kLimit,
         PdatReadError::kBrokenOff, "the file breaks off before its end"},
        {"<j><subject>before</subject><tolist", kLimit, PdatReadError::kBrokenOff,
         "the file breaks off"},
        {"<j><bodyhtml><![CDATA[<p>half a bo", kLimit, PdatReadError::kBrokenOff,
         "the file breaks off"},
        {"<j><subject>s</subject></j", kLimit, PdatReadError::kBrokenOff, "the file breaks off"},
        {"", kLimit, PdatReadError::kBrokenOff, "the file breaks off"},
        {"<j><subject>s</fromname></j>", kLimit, PdatReadError::kMalformed,
         "malformed XML at line 1: Opening and ending tag mismatch"},
        {"<j/>\n<k/>", kLimit, PdatReadError::kMalformed, "malformed XML at line 2"},
        {"<j><subject a>s</subject></j>", kLimit, PdatReadError::kMalformed, "malformed XML"},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE j [\n<!ENTITY ext SYSTEM \"file://" + secret +
             "\">\n]>\n<j><subject>&ext;</subject></j>",
         kLimit, PdatReadError::kDocumentType, "the file has a document type declaration"},
        {"<?xml version=\"1.0\"?><!-- <!x --><?pi ?><!DOCTYPE j><j/>", kLimit,
         PdatReadError::kDocumentType, "the file has a document type declaration"},
        {whole, whole.size() - 1, PdatReadError::kTooLarge,
         "the file is larger than the job size limit of 26 bytes"},
        {whole, whole.size(), PdatReadError::kNone, ""},
    };
    // One DOCTYPE case declares an external entity that points at the secret file; the other
    // places the declaration after a comment and a processing instruction. In no case may the
    // secret's text reach the subject.
    for (const Case& c : cases) {
        CSecurePdfJob job;
        job.path = (folder.root / "job.pdat").string();
        testsupport::WriteFileText(job.path, c.xml);
        const PdatReadResult result = ParsePDAT(job, folder.logs, c.limit);
        EXPECT_EQ(result.error, c.error) << c.xml << ": " << result.reason;
        // rfind from position 0 can only match at the start, so this checks that the reason begins
        // with the expected text.
        EXPECT_EQ(result.reason.rfind(c.reason, 0), 0u) << c.xml << ": " << result.reason;
        EXPECT_EQ(job.subject.find("SECRET"), std::string::npos);
    }
}

TEST_F(PdatReaderTest, TextsOverTenMillionBytesAreReadWhole) {
    // The parser's own limit for one text is ten million bytes; the job size limit rules.
    const std::string page = "<p>" + std::string(11u << 20, 'p') + "</p>";
    // 52,428,800 bytes; together with the page and the 1 MiB subject, the file stays about 2 MiB
    // under kLimit.
    const std::string body(50u << 20, 'b');
    CSecurePdfJob job =
        Read("<j><bodyhtml><![CDATA[" + body +
             "]]></bodyhtml><pdfdoc><toc><![CDATA[one]]></toc><toc><![CDATA[" + page +
             "]]></toc></pdfdoc><subject>" + std::string(1u << 20, 's') + "</subject></j>");
    EXPECT_EQ(job.bodyHtml.size(), body.size());
    EXPECT_EQ(job.subject.size(), 1u << 20);
    ASSERT_EQ(job.documents.size(), 1u);
    ASSERT_EQ(job.documents[0].pageHtml.size(), 2u);
    // The second page comes back byte for byte with its tags, so none of the text was cut.
    EXPECT_EQ(job.documents[0].pageHtml[1], page);
}

TEST_F(PdatReaderTest, AFileThatCannotBeOpenedIsLogged) {
    CSecurePdfJob job;
    job.path = (folder.root / "missing.pdat").string();
    // No file is written at this path, so opening it fails.
    const PdatReadResult result = ParsePDAT(job, folder.logs, kLimit);
    EXPECT_EQ(result.error, PdatReadError::kCannotOpen);
    EXPECT_EQ(result.reason, "the file cannot be read");
    // The failure is written to the system error log with the reader's name and the path.
    EXPECT_NE(folder.SysErr().find("CSecurePdfMail::ParsePDAT: Cannot read the xml file '" +
                                   job.path + "' (2)."),
              std::string::npos)
        << folder.SysErr();
}

}  // namespace
