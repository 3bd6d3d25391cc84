// The bookkeeping behind the receiver's connection limits and its accept loop.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "smtp/SmtpTestSupport.h"
#include "smtpserver/AcceptPause.h"
#include "smtpserver/AsioSmtprServer.h"
#include "smtpserver/BufferMemory.h"
#include "smtpserver/ConnectionCount.h"

namespace {

using SmtpServer::CAcceptPause;
using SmtpServer::CConnectionCount;
using Verdict = CConnectionCount::Verdict;

TEST(ConnectionCountTest, LimitsInAllPerAddressAndPerNetwork) {
    CConnectionCount count;
    const CConnectionCount::Limits limits{4, 2, 3};
    std::unique_ptr<CConnectionCount::Ticket> a1, a2, a3, b1, c1, d1, e1;
    EXPECT_EQ(count.Admit("10.0.0.1", limits, a1), Verdict::Admitted);
    EXPECT_EQ(count.Admit("10.0.0.1", limits, a2), Verdict::Admitted);
    EXPECT_EQ(count.Admit("10.0.0.1", limits, a3), Verdict::TooManyFromAddress);
    EXPECT_FALSE(a3);
    EXPECT_EQ(count.Admit("10.0.0.2", limits, b1), Verdict::Admitted);
    // A third address of 10.0.0.0/24 finds its network full; another network is served.
    EXPECT_EQ(count.Admit("10.0.0.3", limits, c1), Verdict::TooManyFromNetwork);
    EXPECT_EQ(count.Admit("10.0.1.3", limits, d1), Verdict::Admitted);
    EXPECT_EQ(count.Admit("10.0.2.3", limits, e1), Verdict::TooMany);
    EXPECT_EQ(count.Total(), 4u);
    a1.reset();  // a connection that ends makes room, in all, for its address and network
    EXPECT_EQ(count.Admit("10.0.0.3", limits, c1), Verdict::Admitted);
    // A limit of 0 or less is none.
    std::unique_ptr<CConnectionCount::Ticket> more[5];
    for (auto& ticket : more)
        EXPECT_EQ(count.Admit("10.0.0.1", CConnectionCount::Limits{0, -1, 0}, ticket),
                  Verdict::Admitted);
    EXPECT_EQ(count.Total(), 9u);
}

TEST(ConnectionCountTest, NetworksOfAddresses) {
    EXPECT_EQ(CConnectionCount::NetworkOf("192.0.2.77"), "192.0.2");
    EXPECT_EQ(CConnectionCount::NetworkOf("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(CConnectionCount::NetworkOf("not an address"), "not an address");
}

TEST(BufferMemoryTest, BuffersGrowOnlyWithinTheBoundLeftByTheRestOfTheProcess) {
    using SmtpServer::CBufferMemory;
    const std::size_t mib = 1048576;
    std::size_t resident = 60 * mib;  // the process without buffers
    CBufferMemory memory(1000 * mib, [&] { return resident; });
    EXPECT_TRUE(memory.Change({}, {900 * mib, 900 * mib}));
    resident += 900 * mib;
    // A capacity counts whole, though only what is written into it is resident yet.
    EXPECT_TRUE(memory.Change({}, {40 * mib, 1 * mib}));  // 60 + 940: at the bound
    resident += 1 * mib;
    EXPECT_FALSE(memory.Change({40 * mib, 1 * mib}, {41 * mib + 1, 41 * mib}));
    EXPECT_EQ(memory.Reserved(), 940 * mib);
    // A buffer given back makes room; the rest of the process growing takes it again.
    EXPECT_TRUE(memory.Change({900 * mib, 900 * mib}, {}));
    resident = 100 * mib + 1 * mib;
    EXPECT_TRUE(memory.Change({}, {860 * mib, 860 * mib}));
    resident += 860 * mib;
    EXPECT_FALSE(
        memory.Change({860 * mib, 860 * mib}, {861 * mib + CBufferMemory::kSampleStep, 861 * mib}));
    // Shrinking is always taken; unbounded, every change is.
    EXPECT_TRUE(memory.Change({860 * mib, 860 * mib}, {16, 16}));
    CBufferMemory unbounded(0, [] { return std::size_t(1) << 40; });
    EXPECT_TRUE(unbounded.Change({}, {64 * mib, 64 * mib}));
    EXPECT_EQ(unbounded.Reserved(), 64 * mib);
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
