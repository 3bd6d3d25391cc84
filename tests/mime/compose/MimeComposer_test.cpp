/*
 * Runs CMimeComposer end to end. Each test fills a Message with charset, recipients, properties,
 * attachments and extra headers, composes into a CMimeBufferOutput and inspects the CRLF-separated
 * text through small line helpers. Message::Compose gives a fresh composer all its inputs before
 * calling Compose, then records the structure code and boundary it chose. It also checks that
 * Compose returns true exactly when no error was recorded. The tests cover header folding and
 * encoding, refused or failing fields and what output each failure suppresses, structure choice,
 * boundaries, attachment files, line breaks in caller values and dates in several time zones.
 */
#include "mime/compose/MimeComposer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "mime/charset/HeaderText.h"
#include "mime/compose/ComposeSamples.h"
#include "mime/compose/MimeBoundary.h"
#include "mime/compose/MimeBufferOutput.h"
#include "platform/CurrentProcess.h"
#include "support/TestFiles.h"

namespace {

// One message to compose: a sender and one To recipient unless a test changes them.
struct Message {
    std::u16string charset = u"utf-8";
    int html = 0;
    // The default 8bit encoding is what the plain_single case expects to see as
    // "Content-Transfer-Encoding: 8bit".
    int encoding = mime::kEncoding8bit;
    int limit = CMimeComposer::kDefaultRecipientLimit;
    // The empty name makes the composer write only the angle-bracket address, as in "<a@x>" in the
    // recipient-limit test.
    std::vector<CMimeRecipient> recipients{{u"", u"to@example.com", CMimeRecipient::kTo}};
    CMimeInput properties;
    std::vector<CMimeAttachment> attachments;
    std::vector<CMimeAttachment> related;
    CMimeHeaderList extra;
    std::vector<CMimeError> errors;
    // Holds -1 until Compose copies GetStructure into it; boundary stays empty for single-part
    // messages.
    int structure = -1;
    std::string boundary;

    // A fixed Date keeps the header independent of the clock; tests that need the clock date or
    // error 1 remove Date or FromAddr.
    Message() {
        properties.Set(u"Date", u"Wed, 4 Dec 2024 17:13:20 +0900");
        properties.Set(u"FromAddr", u"from@example.com");
    }

    // The default environment comes from the compose samples. The Date test shows its clock is
    // fixed, and the boundary test passes System() for the real process. The composer writes into
    // output and appends to errors, and both outlive the call so the test can read them afterward.
    std::string Compose(CMimeComposeEnvironment environment = composesamples::FixedEnvironment()) {
        CMimeBufferOutput output(2048);
        CMimeComposer composer;
        composer.SetCharset(charset);
        composer.SetHtml(html);
        composer.SetBodyEncoding(encoding);
        composer.SetRecipientLimit(limit);
        composer.SetEnvironment(std::move(environment));
        composer.SetInputs(recipients, properties, attachments, related, extra, output, errors);
        bool clean = composer.Compose();
        // Compose must report success exactly when it recorded no error, in every test that uses
        // this helper.
        EXPECT_EQ(clean, errors.empty());
        structure = composer.GetStructure();
        boundary = composer.Boundary();
        return std::string(output.Data(), output.Length());
    }
};

std::string HeaderBlock(const std::string& message) {
    // Keeps the header lines with the CRLF of the last one. Without a blank line, npos + 2 wraps
    // to 1 and only the first character is returned.
    return message.substr(0, message.find("\r\n\r\n") + 2);
}

bool HasLine(const std::string& message, const std::string& line) {
    // Prepending CRLF lets a match at the very start count. The line must be followed by CRLF, so
    // a final line without one never matches.
    return ("\r\n" + message).find("\r\n" + line + "\r\n") != std::string::npos;
}

std::vector<std::string> Lines(const std::string& message) {
    // Splits only on CRLF, so a lone CR or LF stays inside a line where the injection test can see
    // it. A message ending in CRLF yields no empty last element.
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = message.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(message.substr(at, end - at));
    if (at < message.size()) lines.push_back(message.substr(at));
    return lines;
}

// data must outlive the composition: a literal or a long-lived string.
CMimeAttachment DataItem(std::u16string name, std::string_view data) {
    // Only the name and the in-memory data are set; every other attachment field keeps its
    // default.
    CMimeAttachment a;
    a.displayName = std::move(name);
    a.data = data.data();
    a.size = data.size();
    return a;
}

// The bytes begin like a PDF, yet the content-type test gives them an unknown extension and
// expects octet-stream, so the type depends on the name.
const std::string kPdfBytes = "%PDF-1.4 data";

TEST(MimeComposer, SubjectOfSixteenNonAsciiUnitsIsOneWordAndSeventeenTwo) {
    Message m;
    m.properties.Set(u"Subject", std::u16string(16, u'ж'));
    std::string header = HeaderBlock(m.Compose());
    // Sixteen characters fit one encoded word on the Subject line itself.
    EXPECT_TRUE(HasLine(
        header, "Subject: " + mime::EncodedWord(mime::ToAnsi(std::u16string(16, u'ж')), "utf-8")));
    Message m17;
    m17.properties.Set(u"Subject", std::u16string(17, u'ж'));
    header = HeaderBlock(m17.Compose());
    // With seventeen, the header folds and the continuation line, starting with a tab, holds only
    // the last character as its own encoded word.
    EXPECT_TRUE(HasLine(header, "\t" + mime::EncodedWord(mime::ToAnsi(u"ж"), "utf-8")));
}

TEST(MimeComposer, ExtraHeaderNamedSubjectIsRefusedAndTheRestWritten) {
    Message m;
    m.properties.Set(u"BodyText", u"body text");
    // Refusal ignores case ("subject", "BCC"). Each refused name gives its own error while the
    // headers around it are still written in order.
    m.extra = {{u"X-First", u"1"}, {u"subject", u"sneaky"}, {u"BCC", u"x@y"}, {u"X-Last", u"2"}};
    std::string message = m.Compose();
    ASSERT_EQ(m.errors.size(), 2u);
    // Only the first error's code is checked; both messages quote the name as the caller spelled
    // it.
    EXPECT_EQ(m.errors[0].code, 3);
    EXPECT_EQ(m.errors[0].message, u"'subject' is not allowed into the extension-headers");
    EXPECT_EQ(m.errors[1].message, u"'BCC' is not allowed into the extension-headers");
    EXPECT_TRUE(HasLine(message, "X-First: 1"));
    EXPECT_TRUE(HasLine(message, "X-Last: 2"));
    EXPECT_EQ(message.find("sneaky"), std::string::npos);
    EXPECT_NE(message.find("\r\n\r\nbody text\r\n"), std::string::npos);
}

TEST(MimeComposer, MissingFromAddrRecordsErrorOneAndWritesNoFrom) {
    Message m;
    // FromName alone is not enough: without FromAddr there is no From line at all, yet later
    // headers still follow.
    m.properties.Remove(u"FromAddr");
    m.properties.Set(u"FromName", u"Nobody");
    m.properties.Set(u"Subject", u"s");
    std::string message = m.Compose();
    ASSERT_EQ(m.errors.size(), 1u);
    EXPECT_EQ(m.errors[0].code, 1);
    EXPECT_EQ(m.errors[0].message, u"No sender address specified");
    EXPECT_EQ(message.find("From:"), std::string::npos);
    EXPECT_TRUE(HasLine(message, "Subject: s"));
    EXPECT_TRUE(HasLine(message, "MIME-Version: 1.0"));
}

TEST(MimeComposer, FromWithAndWithoutName) {
    Message m;
    // An empty FromName that is present still produces quotes, unlike an absent one, so presence
    // and emptiness are told apart.
    m.properties.Set(u"FromName", u"");
    EXPECT_TRUE(HasLine(m.Compose(), "From: \"\" <from@example.com>"));
    Message plain;
    EXPECT_TRUE(HasLine(plain.Compose(), "From: <from@example.com>"));
}

TEST(MimeComposer, TwoCompositionsInOneProcessGetDifferentBoundaries) {
    Message first, second;
    // BodyTextAlter makes the message multipart, so each composition needs a boundary.
    first.properties.Set(u"BodyTextAlter", u"a");
    second.properties.Set(u"BodyTextAlter", u"a");
    first.Compose(CMimeComposeEnvironment::System());
    second.Compose(CMimeComposeEnvironment::System());
    EXPECT_NE(first.boundary, second.boundary);
    // "NextPart__" counter "." process id "." time
    auto counterOf = [](const std::string& boundary) -> long {
        const std::string prefix = "NextPart__";
        const std::string pid = "." + std::to_string(platform::CurrentProcessId()) + ".";
        size_t at = boundary.find(pid);
        if (boundary.rfind(prefix, 0) != 0 || at == std::string::npos) return -1;
        return std::stol(boundary.substr(prefix.size(), at - prefix.size()));
    };
    EXPECT_GT(counterOf(first.boundary), 0) << first.boundary;
    // The counter grows from one composition to the next within the process.
    EXPECT_GT(counterOf(second.boundary), counterOf(first.boundary)) << second.boundary;
}

TEST(MimeComposer, BoundaryFormat) {
    // The counter, the process id and the time follow the prefix in that order, joined by dots.
    EXPECT_EQ(mime::FormatBoundary(7, 1234, 1733300000), "NextPart__7.1234.1733300000");
}

TEST(MimeComposer, ContentTypeOfAnAttachmentComesFromItsExtension) {
    Message m;
    // A given contentType wins over the extension. An unknown extension, a missing one, or ".pdf"
    // in a directory part only all give octet-stream.
    m.attachments = {DataItem(u"report.pdf", kPdfBytes), DataItem(u"Report.PDF", kPdfBytes),
                     DataItem(u"data.kovabin", kPdfBytes), DataItem(u"no-extension", kPdfBytes),
                     DataItem(u"dir.pdf/file", kPdfBytes)};
    m.attachments[1].contentType = u"application/x-given";
    std::string message = m.Compose();
    EXPECT_TRUE(m.errors.empty());
    std::vector<std::string> types;
    for (const std::string& line : Lines(message))
        if (line.rfind("Content-Type: ", 0) == 0) types.push_back(line);
    ASSERT_EQ(types.size(), 7u);  // the mixed block, the text part, five attachments
    // Index 2 is the first attachment because entries 0 and 1 are the mixed block and the text
    // part.
    EXPECT_EQ(types[2], "Content-Type: application/pdf;");
    EXPECT_EQ(types[3], "Content-Type: application/x-given;");
    EXPECT_EQ(types[4], "Content-Type: application/octet-stream;");
    EXPECT_EQ(types[5], "Content-Type: application/octet-stream;");
    EXPECT_EQ(types[6], "Content-Type: application/octet-stream;");
}

// One row of the table: which body parts and items the message holds, the expected start of the
// top Content-Type text, and the expected GetStructure code.
struct StructureCase {
    const char* label;
    int html;
    bool alternative;
    bool related;
    bool attachment;
    const char* contentType;
    int structure;
};

class StructureChoice : public ::testing::TestWithParam<StructureCase> {};

TEST_P(StructureChoice, ByWhatTheMessageHolds) {
    const StructureCase& c = GetParam();
    Message m;
    m.html = c.html;
    // The body text matches the mode: markup for HTML, plain text otherwise.
    m.properties.Set(u"BodyText", c.html ? u"<p>x</p>" : u"x");
    if (c.alternative) m.properties.Set(u"BodyTextAlter", u"alt");
    if (c.related) {
        m.related.push_back(DataItem(u"i.png", "png"));
        // Related items get a sourcePath, which is the form the related-path test replaces with
        // cid references in HTML bodies.
        m.related.back().sourcePath = u"i.png";
    }
    if (c.attachment) m.attachments.push_back(DataItem(u"a.pdf", kPdfBytes));
    std::string message = m.Compose();
    EXPECT_TRUE(m.errors.empty());
    EXPECT_EQ(m.structure, c.structure);
    // The prefix anchors the expected Content-Type right after MIME-Version, so it must be the top
    // header, not a part's.
    EXPECT_NE(message.find(std::string("MIME-Version: 1.0\r\nContent-Type: ") + c.contentType),
              std::string::npos)
        << message;
    // Structure codes at or below kAlternative are the multipart ones. Only those write the
    // preamble and get a non-empty boundary.
    bool multipart = c.structure <= CMimeComposer::kAlternative;
    EXPECT_EQ(
        message.find("This is a multi-part message in MIME format.\r\n\r\n") != std::string::npos,
        multipart);
    EXPECT_EQ(m.boundary.empty(), !multipart);
}

// The label names each instance. Related items are ignored without HTML, and an attachment forces
// multipart/mixed whatever else is present.
INSTANTIATE_TEST_SUITE_P(
    Cases, StructureChoice,
    ::testing::Values(
        StructureCase{
            "plain_single", 0, false, false, false,
            "text/plain;\r\n\tcharset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n", 4},
        StructureCase{"html_single", 1, false, false, false, "text/html;", 3},
        StructureCase{"html_alternative", 1, true, false, false, "multipart/alternative;", 2},
        StructureCase{"plain_alternative", 0, true, false, false, "multipart/alternative;", 2},
        StructureCase{"html_related", 1, true, true, false, "multipart/related;", 1},
        StructureCase{"plain_ignores_related", 0, false, true, false, "text/plain;", 4},
        StructureCase{"attachment_mixed", 0, true, false, true, "multipart/mixed;", 0},
        StructureCase{"html_related_attachment", 1, false, true, true, "multipart/mixed;", 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MimeComposer, DeliveryStatusAttachmentMakesAReport) {
    Message m;
    m.attachments = {DataItem(u"s.txt", "Status: 5.0.0\n")};
    // The content type is given in mixed case; the expected report header spells it in lower case
    // as report-type.
    m.attachments[0].contentType = u"Message/Delivery-Status";
    std::string message = m.Compose();
    EXPECT_NE(message.find("Content-Type: multipart/report; report-type=delivery-status;\r\n"
                           "\tboundary=\""),
              std::string::npos);
}

// CR and LF in any value a caller gives stay inside their own header line (charset names and
// extra headers with them are refused: see the hostile samples).
TEST(MimeComposer, LineBreaksInCallerValuesNeverStartAHeaderLine) {
    Message m;
    // Mixes CRLF, a lone LF and a lone CR so each kind of break is tried in every field.
    const std::u16string evil = u"\r\nBcc: evil@example.com\nX-Injected: 1\r";
    for (auto name : {u"FromName", u"FromAddr", u"Subject", u"ReplyTo", u"ReplyToName"})
        m.properties.Set(name, std::u16string(u"v") + evil);
    m.properties.Set(u"Date", u"Mon" + evil);
    m.recipients = {{u"n" + evil, u"a@x" + evil, CMimeRecipient::kTo},
                    {u"ж" + evil, u"b@x" + evil, CMimeRecipient::kCc}};
    CMimeAttachment file = DataItem(u"f.txt" + evil, "data");
    file.contentType = u"text/plain" + evil;
    file.contentId = u"id" + evil;
    file.extraParameter = u"p=1;" + evil;
    m.attachments = {file};
    CMimeAttachment item = DataItem(u"ж.png" + evil, "png");
    item.contentId = u"cid" + evil;
    m.html = 1;
    m.related = {item};
    std::string message = m.Compose();
    // With utf-8 every hostile value converts, so no field is refused and no error is recorded.
    EXPECT_TRUE(m.errors.empty());
    for (const std::string& line : Lines(message)) {
        // Lines splits only on CRLF, so any lone CR or LF left in the output shows up here.
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        EXPECT_NE(line.rfind("Bcc", 0), 0u) << line;
        EXPECT_NE(line.rfind("X-Injected", 0), 0u) << line;
    }
    // Each CR and each LF becomes one space: "v" plus CRLF gives "v" and two spaces, the LF after
    // the address gives one, and the final CR gives the trailing space.
    EXPECT_TRUE(HasLine(message, "Subject: v  Bcc: evil@example.com X-Injected: 1 "));
}

TEST(MimeComposer, SubjectThatCannotBeConvertedEndsTheHeaderBlock) {
    Message m;
    // iso-8859-1 cannot hold the Korean subject, so conversion fails with EILSEQ.
    m.charset = u"iso-8859-1";
    m.properties.Set(u"Subject", u"한국어");
    m.properties.Set(u"BodyText", u"body");
    m.extra = {{u"X-After", u"1"}};
    std::string message = m.Compose();
    ASSERT_EQ(m.errors.size(), 1u);
    EXPECT_EQ(m.errors[0].code, 7);
    // The text says "win32 error" but carries the errno value EILSEQ.
    EXPECT_EQ(m.errors[0].message, u"Fail encoding Subject with charset(win32 error:" +
                                       mime::WideFromUtf8(std::to_string(EILSEQ)) + u")");
    // After the failed Subject no To or extra header is written, yet MIME-Version and the body
    // still follow.
    EXPECT_EQ(message.find("To:"), std::string::npos);
    EXPECT_EQ(message.find("X-After"), std::string::npos);
    EXPECT_NE(message.find("MIME-Version: 1.0\r\n"), std::string::npos);
    EXPECT_NE(message.find("\r\n\r\nbody\r\n"), std::string::npos);
}

TEST(MimeComposer, FromNameAndRcptNameFailuresNameTheirField) {
    Message m;
    m.charset = u"us-ascii";
    m.properties.Set(u"FromName", u"Grüße");
    m.properties.Set(u"Subject", u"s");
    m.Compose();
    ASSERT_EQ(m.errors.size(), 1u);
    // Only the prefix is compared: 34 units cover "Fail encoding FromName with charse".
    EXPECT_EQ(m.errors[0].message.substr(0, 34), u"Fail encoding FromName with charse");
    Message r;
    r.charset = u"us-ascii";
    r.properties.Set(u"RcptName", u"Grüße");
    // A failing RcptName yields its own error naming that field.
    std::string message = r.Compose();
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].message.substr(0, 22), u"Fail encoding RcptName");
}

TEST(MimeComposer, RcptNameReplacesTheAddressLists) {
    Message m;
    m.recipients.push_back({u"Copy", u"cc@example.com", CMimeRecipient::kCc});
    m.properties.Set(u"RcptName", u"All customers");
    std::string message = m.Compose();
    // RcptName stands in for the whole To list as a quoted name without an address, and the Cc
    // list is dropped too.
    EXPECT_TRUE(HasLine(message, "To: \"All customers\""));
    EXPECT_EQ(message.find("to@example.com"), std::string::npos);
    EXPECT_EQ(message.find("Cc:"), std::string::npos);
}

TEST(MimeComposer, NameThatCannotBeConvertedEndsItsListOnly) {
    Message m;
    m.charset = u"iso-8859-1";
    // The first name fits iso-8859-1 and the second does not. The third To entry shows where the
    // list stops, and the Cc entry shows that the other list is unaffected.
    m.recipients = {{u"Zoé", u"a@example.com", CMimeRecipient::kTo},
                    {u"김", u"b@example.com", CMimeRecipient::kTo},
                    {u"C", u"c@example.com", CMimeRecipient::kTo},
                    {u"D", u"d@example.com", CMimeRecipient::kCc}};
    m.extra = {{u"X-After", u"1"}};
    std::string message = m.Compose();
    ASSERT_EQ(m.errors.size(), 1u);
    EXPECT_EQ(m.errors[0].message.substr(0, 22), u"Fail encoding RcptName");
    // A name that converts is written as a B encoded word inside the quotes.
    EXPECT_TRUE(HasLine(message, "To: \"=?iso-8859-1?B?Wm/p?=\" <a@example.com>"));
    EXPECT_EQ(message.find("c@example.com"), std::string::npos);
    EXPECT_TRUE(HasLine(message, "Cc: \"D\" <d@example.com>"));
    // Unlike a Subject failure, a failed name does not end the header block: extra headers still
    // appear.
    EXPECT_TRUE(HasLine(message, "X-After: 1"));
}

TEST(MimeComposer, AddressListStopsAfterTheRecipientLimit) {
    Message m;
    // A limit of 2 still writes a third address: the list stops only once the count goes past the
    // limit, so d and e are dropped.
    m.limit = 2;
    m.recipients.clear();
    for (char c = 'a'; c <= 'e'; ++c)
        m.recipients.push_back(
            {u"", mime::WideFromUtf8(std::string(1, c) + "@x"), CMimeRecipient::kTo});
    m.recipients.push_back({u"R", u"r@x", CMimeRecipient::kReplyTo});
    std::string message = m.Compose();
    // Addresses are joined by a comma and a CRLF-tab fold, and the Reply-To recipient forms its
    // own header.
    EXPECT_NE(message.find("To: <a@x>,\r\n\t<b@x>,\r\n\t<c@x>\r\nReply-To: \"R\" <r@x>\r\n"),
              std::string::npos);
}

TEST(MimeComposer, ReplyToPropertyWithName) {
    Message m;
    m.recipients.push_back({u"Ignored", u"list@x", CMimeRecipient::kReplyTo});
    // The ReplyTo property takes precedence over recipients of kind kReplyTo, whose address never
    // appears.
    m.properties.Set(u"ReplyTo", u"help@example.com");
    m.properties.Set(u"ReplyToName", u"Help Desk");
    std::string message = m.Compose();
    EXPECT_TRUE(HasLine(message, "Reply-To: \"Help Desk\" <help@example.com>"));
    EXPECT_EQ(message.find("list@x"), std::string::npos);
}

TEST(MimeComposer, AttachmentNameThatCannotBeConvertedEndsTheAttachments) {
    Message m;
    m.charset = u"iso-8859-1";
    m.attachments = {DataItem(u"보고서.pdf", kPdfBytes), DataItem(u"second.pdf", kPdfBytes)};
    std::string message = m.Compose();
    ASSERT_EQ(m.errors.size(), 1u);
    EXPECT_EQ(m.errors[0].message, u"Fail encoding attach file name with charset(win32 error:" +
                                       mime::WideFromUtf8(std::to_string(EILSEQ)) + u")");
    // Attachments after the failing name are skipped, but the closing boundary is still written.
    EXPECT_EQ(message.find("second.pdf"), std::string::npos);
    EXPECT_NE(message.find("--" + m.boundary + "--\r\n\r\n"), std::string::npos);

    Message r;
    r.charset = u"iso-8859-1";
    r.html = 1;
    r.related = {DataItem(u"그림.png", "png")};
    r.Compose();
    ASSERT_EQ(r.errors.size(), 1u);
    // Related items report their own wording, "relate file name".
    EXPECT_EQ(r.errors[0].message.substr(0, 31), u"Fail encoding relate file name ");
}

TEST(MimeComposer, AttachmentFilesAreReadAndAMissingOneIsErrorFive) {
    testsupport::TempFolder folder(testsupport::CurrentTestFolderName("compose"));
    // The explicit length keeps the NUL inside the 13-byte string, followed by 100 'x'.
    const std::string content = std::string("binary\0data\r\n", 13) + std::string(100, 'x');
    testsupport::WriteFileText(folder / "in.bin", content);
    testsupport::WriteFileText(folder / "empty.txt", "");
    Message m;
    auto fileItem = [](const std::string& path, int encoding) {
        CMimeAttachment a;
        a.displayName = u"f.bin";
        a.sourcePath = mime::WideFromUtf8(path);
        a.transferEncoding = encoding;
        return a;
    };
    // A missing file, an empty file and a directory each count as not found. Their errors come in
    // attachment order.
    m.attachments = {fileItem(folder / "missing.pdf", CMimeAttachment::kBase64),
                     fileItem(folder / "in.bin", CMimeAttachment::kBase64),
                     fileItem(folder / "empty.txt", CMimeAttachment::k8bit),
                     fileItem(folder.path.string(), CMimeAttachment::kBase64),
                     fileItem(folder / "in.bin", CMimeAttachment::k8bit)};
    std::string message = m.Compose();
    ASSERT_EQ(m.errors.size(), 3u);
    // Only the first error's code is checked.
    EXPECT_EQ(m.errors[0].code, 5);
    EXPECT_EQ(m.errors[0].message,
              mime::WideFromUtf8(folder / "missing.pdf") + u" - file not found");
    EXPECT_EQ(m.errors[1].message, mime::WideFromUtf8(folder / "empty.txt") + u" - file not found");
    EXPECT_EQ(m.errors[2].message, mime::WideFromUtf8(folder.path.string()) + u" - file not found");
    EXPECT_NE(message.find("\r\n\r\n" + mime::EncodeBase64Lines(content) + "\r\n--"),
              std::string::npos);
    // 8bit stops at the first NUL.
    EXPECT_NE(message.find("\r\n\r\nbinary\r\n--"), std::string::npos);
    // A part whose file is missing is still closed.
    EXPECT_NE(message.find("filename=\"f.bin\"\r\n\r\n\r\n--"), std::string::npos);
}

TEST(MimeComposer, BodyThatTheCharsetCannotHoldIsWrittenInTheAnsiCodePage) {
    Message m;
    m.charset = u"us-ascii";
    m.properties.Set(u"BodyText", u"Grüße");
    std::string message = m.Compose();
    // Falling back for the body records no error.
    EXPECT_TRUE(m.errors.empty());
    // The literal is split so that the \x9F escape does not absorb the following 'e' as another
    // hex digit.
    EXPECT_NE(message.find("\r\n\r\nGr\xC3\xBC\xC3\x9F"
                           "e\r\n"),
              std::string::npos);
}

TEST(MimeComposer, PreAndPostBodySurroundEveryBodyAndAnEmptyOneWritesNothing) {
    Message m;
    m.properties.Set(u"PreBody", u"[");
    m.properties.Set(u"PostBody", u"]");
    m.properties.Set(u"BodyText", u"main");
    m.properties.Set(u"BodyTextAlter", u"alt");
    std::string message = m.Compose();
    // The pre and post texts wrap each body part, both the main one and the alternative.
    EXPECT_NE(message.find("\r\n\r\n[main]\r\n--"), std::string::npos);
    EXPECT_NE(message.find("\r\n\r\n[alt]\r\n--"), std::string::npos);
    Message empty;
    empty.encoding = mime::kEncodingBase64;
    message = empty.Compose();
    // Base64 is chosen to show that an empty body writes no encoded data: only the blank line and
    // one CRLF follow the headers.
    EXPECT_EQ(message.substr(message.find("\r\n\r\n")), "\r\n\r\n\r\n");
}

TEST(MimeComposer, RelatedPathsBecomeCidReferencesWithoutLoopingOnTheirOwnText) {
    Message m;
    m.html = 1;
    m.properties.Set(u"BodyText", u"<img src=\"a\"><img src=\"a\">b");
    CMimeAttachment self = DataItem(u"a.png", "png");
    // The sourcePath "a" is a substring of "cid:a1", so replacing must continue after the inserted
    // text rather than search it again.
    self.sourcePath = u"a";  // the reference "cid:a1" holds the path again
    self.contentId = u"a1";
    self.disposition = CMimeAttachment::kInline;
    CMimeAttachment empty = DataItem(u"e.png", "png");  // no path: nothing to replace
    // An item with no sourcePath changes nothing in the body, and the attachment disposition adds
    // a filename while inline does not.
    empty.disposition = CMimeAttachment::kAttachment;
    m.related = {self, empty};
    std::string message = m.Compose();
    EXPECT_NE(message.find("<img src=\"cid:a1\"><img src=\"cid:a1\">b"), std::string::npos);
    EXPECT_NE(message.find("Content-ID: <a1>\r\nContent-Disposition: inline\r\n\r\n"),
              std::string::npos);
    EXPECT_NE(message.find("Content-Disposition: attachment;\r\n\tfilename=\"e.png\"\r\n\r\n"),
              std::string::npos);
}

TEST(MimeComposer, DateFromTheClockInTheLocalZone) {
    Message m;
    m.properties.Remove(u"Date");
    {
        // KST-9 is nine hours ahead of UTC, so the fixed clock shows 17:13:20 +0900.
        composesamples::ScopedTimeZone zone("KST-9");
        EXPECT_TRUE(HasLine(m.Compose(), "Date: Wed, 4 Dec 2024 17:13:20 +0900"));
    }
    {
        composesamples::ScopedTimeZone zone("NST+3:30");
        // The same instant is 08:13:20 UTC; three and a half hours earlier gives 04:43:20 -0330.
        EXPECT_TRUE(HasLine(m.Compose(), "Date: Wed, 4 Dec 2024 04:43:20 -0330"));
    }
    {
        // Daylight saving time counts while it is in effect: 2024-07-01 12:00 UTC.
        composesamples::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_TRUE(HasLine(
            m.Compose({[] { return std::time_t(1719835200); }, [] { return 1; }, [] { return 1; }}),
            "Date: Mon, 1 Jul 2024 14:00:00 +0200"));
    }
}

TEST(MimeComposer, ComposeWithoutInputsWritesNothing) {
    CMimeComposer composer;
    // With no inputs set, Compose reports failure.
    EXPECT_FALSE(composer.Compose());
}

TEST(MimeComposer, NulEndsACallerText) {
    Message m;
    // The explicit lengths keep the NUL inside each text, and the output stops at it in both the
    // header and the body.
    m.properties.Set(u"Subject", std::u16string(u"before\0after", 12));
    m.properties.Set(u"BodyText", std::u16string(u"body\0hidden", 11));
    std::string message = m.Compose();
    EXPECT_TRUE(HasLine(message, "Subject: before"));
    EXPECT_EQ(message.find("after"), std::string::npos);
    EXPECT_EQ(message.find("hidden"), std::string::npos);
}

}  // namespace
