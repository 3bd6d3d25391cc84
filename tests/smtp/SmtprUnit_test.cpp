// When gathered bytes form a unit, and the limits of the receiver.
#include <gtest/gtest.h>

#include <string>

#include "SmtpTestSupport.h"

namespace {

using namespace SmtprState;
using Verdict = CSmtprUnitScanner::Verdict;
using smtptest::SmtpSessionTest;

class UnitScanTest : public SmtpSessionTest {
protected:
    CSmtprUnitScanner scanner;
};

TEST_F(UnitScanTest, CommandLinesEndWithCrLf) {
    session.state = Connected | Greeted;
    const struct {
        std::string buffer;
        Verdict verdict;
    } rows[] = {
        {"", Verdict::NeedMore},
        {"HELO x", Verdict::NeedMore},
        {"HELO x\r", Verdict::NeedMore},
        {"HELO x\n", Verdict::NeedMore},
        {"HELO x\r\n", Verdict::Unit},
        {"\r\n", Verdict::Unit},
        {std::string(4094, 'a') + "\r\n", Verdict::Unit},
        {std::string(4095, 'a') + "\r\n", Verdict::LineTooLong},
        {std::string(4097, 'a'), Verdict::LineTooLong},
        // Without its line end yet: a line that may still end within 4,096 bytes is awaited.
        {std::string(4094, 'a') + "\r", Verdict::NeedMore},
        {std::string(4096, 'a'), Verdict::LineTooLong},
    };
    for (const auto& row : rows) {
        auto result = scanner.Scan(session, row.buffer);
        EXPECT_EQ(result.verdict, row.verdict) << row.buffer.size();
        if (row.verdict == Verdict::Unit) {
            EXPECT_EQ(result.length, row.buffer.size());
        }
    }
    // A pipelined group: one line at a time, the rest stays for the next scan.
    const std::string group = "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDA";
    auto first = scanner.Scan(session, group);
    EXPECT_EQ(first.verdict, Verdict::Unit);
    EXPECT_EQ(group.substr(0, first.length), "MAIL FROM:<a@b>\r\n");
    auto second = scanner.Scan(session, std::string_view(group).substr(first.length));
    EXPECT_EQ(second.length, 15u);  // "RCPT TO:<c@d>\r\n"
    EXPECT_EQ(scanner.Scan(session, "DA").verdict, Verdict::NeedMore);
    // A long line is refused even when a short one follows it in the same read.
    EXPECT_EQ(scanner.Scan(session, std::string(5000, 'a') + "\r\nNOOP\r\n").verdict,
              Verdict::LineTooLong);
    // The same rule reads an AUTH response line, even in a DATA state: a line, not a body.
    session.state |= AuthInProgress | DataTransfer;
    EXPECT_EQ(scanner.Scan(session, "abc\r\n.\r").length, 5u);
    EXPECT_EQ(scanner.Scan(session, "abc\r").verdict, Verdict::NeedMore);
}

TEST_F(UnitScanTest, LineTooLongClosesAfterTheReply) {
    SetLineTooLong(session, reply);
    EXPECT_EQ(reply.View(), "500 Line too long\r\n");
    EXPECT_TRUE(session.IsCloseRequested());
}

TEST_F(UnitScanTest, DataBodyEndsAtTheFirstTerminator) {
    session.state = Connected | Greeted | MailGiven | RcptGiven | DataTransfer;
    std::string buffer = "Subject: x\r\n\r\nhel";
    EXPECT_EQ(scanner.Scan(session, buffer).verdict, Verdict::NeedMore);
    buffer += "lo\r\n.";
    EXPECT_EQ(scanner.Scan(session, buffer).verdict, Verdict::NeedMore);
    buffer += "\r\nQUIT\r\n";
    auto result = scanner.Scan(session, buffer);
    ASSERT_EQ(result.verdict, Verdict::Unit);
    EXPECT_EQ(buffer.substr(0, result.length), "Subject: x\r\n\r\nhello\r\n.\r\n");
    // Dot-stuffed lines do not end the body.
    EXPECT_EQ(scanner.Scan(session, "a\r\n..\r\nb").verdict, Verdict::NeedMore);
    scanner.Reset();
    // The dot line alone right after 354 is an empty body.
    result = scanner.Scan(session, ".\r\n");
    EXPECT_EQ(result.verdict, Verdict::Unit);
    EXPECT_EQ(result.length, 3u);
    EXPECT_EQ(scanner.Scan(session, ".").verdict, Verdict::NeedMore);
    scanner.Reset();
    EXPECT_EQ(scanner.Scan(session, "\r\n.\r\n").verdict, Verdict::Unit);
}

TEST_F(UnitScanTest, OversizedBodyIsDiscardedThenRefused) {
    scanner.SetMaxMessageSize(100);
    session.state = Connected | Greeted | MailGiven | RcptGiven | DataTransfer;
    std::string buffer(150, 'x');
    auto result = scanner.Scan(session, buffer);
    ASSERT_EQ(result.verdict, Verdict::NeedMore);
    ASSERT_GT(result.dropFront, 0u);
    buffer.erase(0, result.dropFront);
    EXPECT_LE(buffer.size(), 4u);  // only a tail that may begin the terminator is kept
    buffer += std::string(1000, 'y') + "\r\n.";
    result = scanner.Scan(session, buffer);
    ASSERT_EQ(result.verdict, Verdict::NeedMore);
    buffer.erase(0, result.dropFront);
    buffer += "\r\nNOOP\r\n";
    result = scanner.Scan(session, buffer);
    ASSERT_EQ(result.verdict, Verdict::BodyTooLarge);
    EXPECT_EQ(result.bodyBytes, 1150u);
    EXPECT_EQ(buffer.substr(result.length), "NOOP\r\n");

    SetBodyTooLarge(session, reply, result.bodyBytes);
    EXPECT_EQ(reply.View(), "552 Requested mail action aborted: exceeded storage allocation\r\n");
    EXPECT_EQ(session.state, Connected | Greeted);
    EXPECT_EQ(NewLogLines(),
              std::string("3,19,") + smtptest::kSessionId +
                  ",DATA receiving failed(message of 1150 bytes exceeds the size limit).\r\n");
}

TEST_F(UnitScanTest, BodyOverTheLimitInOneReadIsRefusedToo) {
    scanner.SetMaxMessageSize(10);
    session.state = Connected | Greeted | MailGiven | RcptGiven | DataTransfer;
    auto result = scanner.Scan(session, "0123456789AB\r\n.\r\n");
    EXPECT_EQ(result.verdict, Verdict::BodyTooLarge);
    EXPECT_EQ(result.length, 17u);
    EXPECT_EQ(scanner.Scan(session, "0123456789A\r\n.\r\n").verdict, Verdict::BodyTooLarge);
    EXPECT_EQ(scanner.Scan(session, "0123456789\r\n.\r\n").verdict, Verdict::Unit);
}

// A read that ends inside the terminator of a body at the limit must not start discarding it.
TEST_F(UnitScanTest, BodyLimitHoldsWhenTheTerminatorArrivesInPieces) {
    scanner.SetMaxMessageSize(10);
    session.state = Connected | Greeted | MailGiven | RcptGiven | DataTransfer;
    const struct {
        size_t bodyBytes;
        Verdict verdict;
    } rows[] = {{10, Verdict::Unit}, {11, Verdict::BodyTooLarge}};
    for (const auto& row : rows) {
        std::string buffer = std::string(row.bodyBytes, 'x') + "\r\n.\r";
        auto result = scanner.Scan(session, buffer);
        ASSERT_EQ(result.verdict, Verdict::NeedMore) << row.bodyBytes;
        buffer.erase(0, result.dropFront);
        buffer += "\n";
        result = scanner.Scan(session, buffer);
        EXPECT_EQ(result.verdict, row.verdict) << row.bodyBytes;
        if (row.verdict == Verdict::BodyTooLarge) {
            EXPECT_EQ(result.bodyBytes, row.bodyBytes);
        }
    }
}

TEST_F(UnitScanTest, AnnouncedBodiesTakeExactlyTheirSize) {
    session.state = Connected | Greeted | Authorized | XdataTransfer;
    session.xdataSize = 5;
    EXPECT_EQ(scanner.Scan(session, std::string("ab\0c", 4)).verdict, Verdict::NeedMore);
    auto result = scanner.Scan(session, std::string("ab\0cdNOOP\r\n", 11));
    ASSERT_EQ(result.verdict, Verdict::Unit);
    EXPECT_EQ(result.length, 5u);
    EXPECT_EQ(UnitRequestLength(session, "ab\0cd", 5), 5u);

    session.state = Connected | Greeted | PdataTransfer;
    session.pdataSize = 3;
    result = scanner.Scan(session, "<x/>");
    ASSERT_EQ(result.verdict, Verdict::Unit);
    EXPECT_EQ(result.length, 3u);
    // No announced size: never a unit of no bytes, the line rule reads the bytes instead.
    session.pdataSize = 0;
    EXPECT_EQ(scanner.Scan(session, "abc").verdict, Verdict::NeedMore);
    EXPECT_EQ(scanner.Scan(session, "abc\r\n").length, 5u);
    // A PDATA body is text: its length ends at the first NUL.
    EXPECT_EQ(UnitRequestLength(session, "a\0b", 3), 1u);
}

}  // namespace
