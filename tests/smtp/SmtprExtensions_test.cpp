// The operands of the campaign extensions and the XDATA body as a connection receives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "relay/XdataFileList.h"
#include "smtp/SmtpTestSupport.h"
#include "smtp/commands/ExtensionTokens.h"
#include "support/TestFiles.h"

namespace {

using SmtpCommand::ParseSizeToken;
using SmtpCommand::SplitExtensionTokens;

TEST(ExtensionTokensTest, SplitsAtSpaceCrLfWithQuotesAndLimits) {
    struct Case {
        std::string text;
        bool ok;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {" key1  10", true, {"key1", "10"}},
        {"key1\r\n10\r\n", true, {"key1", "10"}},
        {"\"a key\" 10 ignored", true, {"a key", "10"}},
        {"key1", false, {}},
        {"", false, {}},
        {std::string(40, 'k') + " 1", true, {std::string(40, 'k'), "1"}},
        {std::string(41, 'k') + " 1", false, {}},
        {"k " + std::string(32, '1'), false, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> tokens;
        EXPECT_EQ(SplitExtensionTokens(c.text, {40, 31}, tokens), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(tokens, c.tokens) << c.text;
        }
    }
    // Lengths count UTF-16 code units, not bytes: 40 two-byte characters still fit.
    std::string accented;
    for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";
    std::vector<std::string> tokens;
    EXPECT_TRUE(SplitExtensionTokens(accented + " 1", {40, 31}, tokens));
    EXPECT_FALSE(SplitExtensionTokens(accented + "\xC3\xA9 1", {40, 31}, tokens));
}

TEST(ExtensionTokensTest, SizeIsReadLikeTheWideIntegerConversion) {
    const std::pair<std::string, int64_t> cases[] = {
        {"10", 10},
        {"  +12", 12},
        {"-5", -5},
        {"abc", 0},
        {"12abc", 12},
        {"0", 0},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
        {"\t7", 7},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(ParseSizeToken(text), value) << text;
}

class XdataBodyTest : public smtptest::SmtpSessionTest {
protected:
    std::vector<std::filesystem::path> Uploads(const char* suffix) {
        std::vector<std::filesystem::path> found;
        for (const auto& e : std::filesystem::directory_iterator(folder / "TempFiles/SMTPR"))
            if (e.path().extension() == suffix) found.push_back(e.path());
        return found;
    }
};

// A body over 1 MiB goes to its file as it arrives, read by read, and is answered once whole.
TEST_F(XdataBodyTest, LargeBodyIsStreamedToItsFile) {
    LogIn();
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
    ASSERT_EQ(Send("XDATA PUT: big " + std::to_string(body.size()) + "\r\n").substr(0, 4), "354 ");
    ASSERT_NE(session.bodySink, nullptr);
    std::string replies;
    for (size_t at = 0; at < body.size(); at += 16384) replies += Receive(body.substr(at, 16384));
    EXPECT_EQ(replies, "250 Requested mail action okay, completed\r\n");
    EXPECT_EQ(session.bodySink, nullptr);
    EXPECT_EQ(session.state & SmtprState::XdataTransfer, 0u);
    auto files = Uploads(".xdat");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(testsupport::ReadFileText(files[0].string()), body);
    EXPECT_EQ(Uploads(".xkey").size(), 1u);
    // Bytes after the body are the next command.
    EXPECT_EQ(Receive("NOOP\r\n"), "250 Requested mail action okay, completed\r\n");
}

// An announced size at its limit is taken and one byte more is refused before the body comes:
// XDATA PUT against MaxXdataSize, PDATA against MaxMessageSize.
TEST_F(XdataBodyTest, AnnouncedSizesAtTheirLimits) {
    LogIn();
    Configure({{"AuthType", "3"},
               {"AuthLoginId", "kova"},
               {"AuthLoginPwd", "S3cret!"},
               {"MaxXdataSize", "100"},
               {"MaxMessageSize", "50"}});
    const std::pair<const char*, const char*> rows[] = {
        {"XDATA PUT: k 100\r\n", "354 "},
        {"XDATA PUT: k 101\r\n", "552 "},
        {"PDATA 50\r\n", "354 "},
        {"PDATA 51\r\n", "552 "},
    };
    for (const auto& [line, expected] : rows) {
        session.state = SmtprState::Connected | SmtprState::Greeted | SmtprState::Authorized;
        EXPECT_EQ(Send(line).substr(0, 4), expected) << line;
    }
}

// An upload that cannot be stored is answered 451 and leaves nothing behind: at PUT when its
// file cannot be made before the body, after the body otherwise.
TEST_F(XdataBodyTest, UploadThatCannotBeStoredGets451) {
    LogIn();
    std::filesystem::remove_all(folder / "TempFiles/SMTPR");
    EXPECT_EQ(Send("XDATA PUT: big 2000000\r\n").substr(0, 4), "451 ");
    EXPECT_EQ(session.state & SmtprState::XdataTransfer, 0u);
    ASSERT_EQ(Send("XDATA PUT: small 4\r\n").substr(0, 4), "354 ");
    EXPECT_EQ(Receive("abcd"),
              "451 Requested action aborted: upload not stored, try again later\r\n");
    EXPECT_EQ(xdataFiles.Size(), 0u);
    EXPECT_NE(NewLogLines().find("XDATA receiving failed("), std::string::npos);
}

}  // namespace
