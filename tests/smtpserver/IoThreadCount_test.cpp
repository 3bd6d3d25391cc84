/*
 * Checks how many I/O threads the server picks: one per processor, at least 2 and at most 12,
 * unless a positive configured count overrides this, capped at kMaxIoThreads.
 */
#include <gtest/gtest.h>

#include "smtpserver/AsioSmtprServer.h"

TEST(IoThreadCountTest, OnePerProcessorUnlessConfigured) {
    using SmtpServer::CAsioSmtprServer;
    struct Case {
        unsigned processors;
        int configured;
        int expected;
    };
    const Case cases[] = {
        {0, 0, 2},   {1, 0, 2}, {2, 0, 2}, {4, 0, 4},  {12, 0, 12},
        {32, 0, 12}, {2, 6, 6}, {2, 1, 1}, {2, -3, 2}, {2, 1000, CAsioSmtprServer::kMaxIoThreads},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAsioSmtprServer::IoThreadCount(c.processors, c.configured), c.expected)
            << c.processors << " processors, " << c.configured << " configured";
}
