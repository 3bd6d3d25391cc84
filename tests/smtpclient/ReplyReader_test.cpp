/*
 * CReplyReader takes received bytes in pieces of any size through Feed. Next hands out whole SMTP
 * replies, one at a time, and gives nothing while a reply lacks its last line. The lines of a
 * multiline reply come out as one Reply, with their shared code and the text after code and
 * separator. Input that is not a reply, or that goes over the limits, puts the reader in a failed
 * state, in which Next gives nothing. The limits come from kMaxLine and kMaxLines, or from a
 * ReplyLimits the caller passes.
 */
#include "smtpclient/ReplyReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using smtpclient::CReplyReader;
using smtpclient::Reply;

// The loop stops at the first empty result, which is also all that a failed reader returns.
std::vector<Reply> ReadAll(CReplyReader& reader) {
    std::vector<Reply> out;
    while (auto reply = reader.Next()) out.push_back(*reply);
    return out;
}

// The five lines make three replies: a 250 of three lines, then a 250 of one line, then a 354.
// They arrive back to back, as a pipelining host may send them.
TEST(SmtpReplyReader, GathersWholeRepliesFromPiecesAndPipelinedBursts) {
    CReplyReader reader;
    const std::string bytes =
        "250-host greets you\r\n250-PIPELINING\r\n250 AUTH LOGIN PLAIN\r\n250 2.1.0 Ok\r\n354 go "
        "on\r\n";
    // Byte by byte: a reply is complete only with its last line.
    std::vector<Reply> replies;
    for (char c : bytes) {
        reader.Feed(&c, 1);
        for (Reply& r : ReadAll(reader)) replies.push_back(r);
    }
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].code, 250);
    EXPECT_EQ(replies[0].lines,
              (std::vector<std::string>{"host greets you", "PIPELINING", "AUTH LOGIN PLAIN"}));
    // Summary gives the code and the text together, as they stood on the line.
    EXPECT_EQ(replies[1].Summary(), "250 2.1.0 Ok");
    EXPECT_EQ(replies[2].code, 354);
    EXPECT_FALSE(reader.Failed());
    // Nothing is left pending, since the last byte fed ends a reply.
    EXPECT_FALSE(reader.HasPending());
}

TEST(SmtpReplyReader, RefusesWhatIsNoReplyAndBoundsItsMemory) {
    const std::string cases[] = {
        "hello\r\n",                                    // no code
        "25 short\r\n",                                 // two digits
        "250x\r\n",                                     // no separator
        "250-first\r\n354 other code\r\n",              // a continuation with another code
        std::string(CReplyReader::kMaxLine + 10, '2'),  // a line without end
    };
    // Each case gets a fresh reader, so one failure does not carry over to the next.
    for (const std::string& bytes : cases) {
        CReplyReader reader;
        reader.Feed(bytes.data(), bytes.size());
        EXPECT_TRUE(ReadAll(reader).empty()) << bytes.substr(0, 40);
        EXPECT_TRUE(reader.Failed()) << bytes.substr(0, 40);
    }
    CReplyReader endless;
    // Continuation lines never end the reply. The reader fails once it holds too many lines, and
    // the loop feeds at most kMaxLines + 1 of them.
    for (size_t i = 0; i <= CReplyReader::kMaxLines && !endless.Failed(); ++i) {
        endless.Feed("250-more\r\n", 10);
        EXPECT_FALSE(endless.Next());
    }
    EXPECT_TRUE(endless.Failed());
}

// A long list (a line per campaign) fits a reader given room for it; the whole reply is
// still bounded.
TEST(SmtpReplyReader, LimitsChosenByTheCallerBoundTheWholeReply) {
    auto listOf = [](size_t rows) {
        std::string bytes;
        for (size_t i = 0; i < rows; ++i) bytes += "250-row " + std::to_string(i) + "\r\n";
        return bytes + "250 END\r\n";
    };
    // With these limits, a reply of 501 lines gets through, but one of 2001 lines does not.
    const smtpclient::ReplyLimits limits{CReplyReader::kMaxLine, SIZE_MAX, 10000};
    CReplyReader roomy(limits);
    const std::string list = listOf(500);
    roomy.Feed(list.data(), list.size());
    auto reply = roomy.Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->lines.size(), 501u);
    EXPECT_EQ(reply->lines[499], "row 499");

    CReplyReader bounded(limits);
    const std::string longer = listOf(2000);
    bounded.Feed(longer.data(), longer.size());
    EXPECT_FALSE(bounded.Next());
    EXPECT_TRUE(bounded.Failed());
}

}  // namespace
