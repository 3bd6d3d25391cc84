// The bookkeeping behind the receiver's connection limits and its accept loop.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "smtp/SmtpTestSupport.h"
#include "smtpserver/AcceptPause.h"
#include "smtpserver/AsioSmtprServer.h"
#include "smtpserver/ConnectionCount.h"

namespace {

using SmtpServer::CAcceptPause;
using SmtpServer::CConnectionCount;
using Verdict = CConnectionCount::Verdict;

TEST(ConnectionCountTest, LimitsInAllAndPerAddress) {
    CConnectionCount count;
    std::unique_ptr<CConnectionCount::Ticket> a1, a2, a3, b1, c1;
    EXPECT_EQ(count.Admit("10.0.0.1", 3, 2, a1), Verdict::Admitted);
    EXPECT_EQ(count.Admit("10.0.0.1", 3, 2, a2), Verdict::Admitted);
    EXPECT_EQ(count.Admit("10.0.0.1", 3, 2, a3), Verdict::TooManyFromAddress);
    EXPECT_FALSE(a3);
    EXPECT_EQ(count.Admit("10.0.0.2", 3, 2, b1), Verdict::Admitted);
    EXPECT_EQ(count.Admit("10.0.0.3", 3, 2, c1), Verdict::TooMany);
    EXPECT_EQ(count.Total(), 3u);
    a1.reset();  // a connection that ends makes room, in all and for its address
    EXPECT_EQ(count.Admit("10.0.0.1", 3, 2, a3), Verdict::Admitted);
    // A limit of 0 or less is none.
    std::unique_ptr<CConnectionCount::Ticket> more[5];
    for (auto& ticket : more) EXPECT_EQ(count.Admit("10.0.0.1", 0, -1, ticket), Verdict::Admitted);
    EXPECT_EQ(count.Total(), 8u);
}

TEST(ConnectionLimitsTest, DescriptorsAreKeptForTheRestOfTheService) {
    using SmtpServer::CAsioSmtprServer;
    EXPECT_EQ(CAsioSmtprServer::DescriptorBound(0, 128), 0);  // no limit
    EXPECT_EQ(CAsioSmtprServer::DescriptorBound(65536, 128), 65408);
    EXPECT_EQ(CAsioSmtprServer::DescriptorBound(256, 128), 128);
    EXPECT_EQ(CAsioSmtprServer::DescriptorBound(100, 128), 50);  // too small: half and half
    EXPECT_EQ(CAsioSmtprServer::DescriptorBound(256, 0), 256);
}

// The accept pause logs into the fixture's activity log.
using AcceptPauseTest = smtptest::SmtpSessionTest;

TEST_F(AcceptPauseTest, OutOfDescriptorsPausesAndLogsOncePerEpisode) {
    CAcceptPause pause(logs.Activity());
    NewLogLines();
    const boost::system::error_code emfile = boost::asio::error::no_descriptors;
    const boost::system::error_code enfile =
        make_error_code(boost::system::errc::too_many_files_open_in_system);
    const boost::system::error_code reset = boost::asio::error::connection_reset;
    EXPECT_EQ(pause.AfterAccept({}), CAcceptPause::Next::Accept);
    EXPECT_EQ(pause.AfterAccept(emfile), CAcceptPause::Next::Pause);
    EXPECT_EQ(pause.AfterAccept(emfile), CAcceptPause::Next::Pause);
    EXPECT_EQ(pause.AfterAccept(enfile), CAcceptPause::Next::Pause);
    EXPECT_EQ(pause.AfterAccept(reset), CAcceptPause::Next::Accept);  // other failures: at once
    EXPECT_EQ(pause.AfterAccept({}), CAcceptPause::Next::Accept);
    EXPECT_EQ(pause.AfterAccept(enfile), CAcceptPause::Next::Pause);
    EXPECT_EQ(NewLogLines(),
              "1,19,Out of file descriptors, accepting paused.\r\n1,19,Accepting again.\r\n"
              "1,19,Out of file descriptors, accepting paused.\r\n");
}

}  // namespace
