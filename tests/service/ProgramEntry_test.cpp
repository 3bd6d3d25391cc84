#include "service/ProgramEntry.h"

#include <gtest/gtest.h>

#include "log/ServiceLogs.h"
#include "platform/InvalidParameter.h"
#include "support/ChildProcess.h"

namespace {

// A bounded copy that does not fit reports "CRT invalid parameter." in the activity log
// through the handler the program installs, and the copy leaves its field empty.
TEST(InvalidParameterTest, OverflowingBoundedCopyWritesTheActivityLine) {
    testsupport::TempFolder folder("crt");
    CServiceLogs logs;
    logs.Open(folder.path.string());
    platform::SetInvalidParameterHandler(&WriteCrtInvalidParameter, &logs);

    std::string field = "before";
    EXPECT_FALSE(platform::BoundedAssign(field, "192.168.100.200:25", 15));
    EXPECT_EQ(field, "");
    EXPECT_TRUE(platform::BoundedAssign(field, "192.168.100.200", 15));

    std::string logPath = logs.Activity().CurrentPath();
    platform::SetInvalidParameterHandler(nullptr);
    std::string log = testsupport::ReadFileText(logPath);
    size_t first = log.find(" 99,1,CRT invalid parameter.\r\n");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("CRT invalid parameter.", first + 10), std::string::npos)
        << "only the overflow reports";
}

}  // namespace
