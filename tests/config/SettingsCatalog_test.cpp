/*
 * Tests the settings checker, which judges each line of a settings file on its own. It reports an
 * error or a warning with a 1-based line number. It also tests the catalog of known settings and
 * the semaphore and event names derived from a program folder. CheckSettingsText returns findings;
 * HasSettingsError says whether any of them is an error. FormatSettingsFinding renders a finding
 * as "path:line: level: text". The catalog is checked for unique, described names, sane integer
 * ranges and hidden secret values.
 */
#include "config/SettingsCatalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/SettingNames.h"
#include "config/SettingsFile.h"

namespace {

// A null-terminated empty level means the line must produce no finding.
struct LineCase {
    const char* line;
    // Empty: no finding; else the level and a piece of the text.
    const char* level;
    const char* says;
};

// Any level other than kError prints as "warning".
std::string LevelName(SettingsFinding::Level level) {
    return level == SettingsFinding::Level::kError ? "error" : "warning";
}

TEST(SettingsCatalogTest, EachLineIsJudgedByItsNameAndValue) {
    const LineCase cases[] = {
        // Good lines, comments and blanks.
        {"# a comment", "", ""},
        {"; another comment", "", ""},
        {"   ", "", ""},
        {"Smart Host=relay.example.org:587", "", ""},
        {"  IO Threads = 4  ", "", ""},
        {"Metrics Address=", "", ""},
        {"Metrics Address=[::1]:9467", "", ""},
        {"Delivery=mx", "", ""},
        {"Log Time Format=iso8601", "", ""},
        {"Log JSON=1", "", ""},
        {"Smart Host Password=any text at all", "", ""},
        {"MX Rate Per Destination=2.5", "", ""},
        {"Share Send Limit=/KovaShare", "", ""},
        // Ranges at their limits, and one past.
        {"SMTP Idle Timeout=1", "", ""},
        {"SMTP Idle Timeout=86400", "", ""},
        {"SMTP Idle Timeout=0", "error", "from 1 to 86400, not \"0\""},
        {"SMTP Idle Timeout=86401", "error", "from 1 to 86400"},
        {"SMTP Idle Timeout=-5", "error", "not \"-5\""},
        {"IO Threads=0", "", ""},
        {"IO Threads=64", "", ""},
        {"IO Threads=65", "error", "from 0 to 64"},
        {"MX Port=65535", "", ""},
        {"MX Port=65536", "error", "from 1 to 65535"},
        {"Sender Lease Seconds=3", "", ""},
        {"Sender Lease Seconds=2", "error", "from 3 to 3600"},
        // Values that do not parse.
        {"IO Threads=abc", "error", "\"IO Threads\" must be a whole number"},
        {"IO Threads=4x", "error", "not \"4x\""},
        {"IO Threads=", "error", "not \"\""},
        {"Smart Host Verify=yes", "error", "must be 0 or 1"},
        {"Smart Host=relay.example.org", "error", "must be host:port"},
        {"Smart Host=relay.example.org:0", "error", "must be host:port"},
        {"Delivery=post", "error", "one of outbox,smarthost,mx"},
        {"Log Time Format=local", "error", "one of classic,iso8601"},
        {"Metrics Address=9467", "error", "host:port (empty: off)"},
        {"MX Rate Per Destination=-1", "error", "a number from 0"},
        {"DNS Server=dns.example", "error", "an address or address:port"},
        {"Command Event=KM4", "error", "starting with '/'"},
        {"Command Event=/a/b", "error", "no other '/'"},
        // Lines that are no setting; unknown names with the nearest known one.
        {"Smart Host relay.example.org:25", "error", "not a setting (Name=Value)"},
        {"=value", "error", "not a setting"},
        {"Smart Hots=relay.example.org:25", "warning", "did you mean \"Smart Host\"?"},
        {"smart host=relay.example.org:25", "warning", "did you mean \"Smart Host\"?"},
        {"Sender Conections=4", "warning", "did you mean \"Sender Connections\"?"},
        {"Colour=blue", "warning", "unknown setting \"Colour\", ignored"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        const std::vector<SettingsFinding> findings = CheckSettingsText(std::string(c.line) + "\n");
        if (*c.level == '\0') {
            // The streamed message is built only when the check fails, so front() is reached only
            // when findings exist.
            EXPECT_TRUE(findings.empty()) << findings.front().text;
            continue;
        }
        // A bad line yields exactly one finding.
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(LevelName(findings[0].level), c.level) << findings[0].text;
        EXPECT_NE(findings[0].text.find(c.says), std::string::npos) << findings[0].text;
        EXPECT_EQ(findings[0].line, 1);
    }
}

TEST(SettingsCatalogTest, FileFindingsCarryTheirLineAndOnlyErrorsStopAStart) {
    const std::string text =
        "# settings\r\n"
        "Conn String=sqlite:kova.db\r\n"
        "Smart Hots=relay:25\r\n"
        "IO Threads=2\r\n"
        "IO Threads=3\r\n";
    std::vector<SettingsFinding> findings = CheckSettingsText(text);
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].line, 3);
    EXPECT_EQ(findings[1].line, 5);
    EXPECT_NE(findings[1].text.find("first on line 4"), std::string::npos) << findings[1].text;
    // Both findings are warnings, and warnings alone do not count as an error.
    EXPECT_FALSE(HasSettingsError(findings));
    EXPECT_EQ(FormatSettingsFinding("/etc/k.conf", findings[0]),
              "/etc/k.conf:3: warning: unknown setting \"Smart Hots\", ignored (did you mean "
              "\"Smart Host\"?)");

    findings = CheckSettingsText(text + "SMTP Idle Timeout=-5\n");
    EXPECT_TRUE(HasSettingsError(findings));
    EXPECT_EQ(FormatSettingsFinding("k.conf", findings.back()),
              "k.conf:6: error: \"SMTP Idle Timeout\" must be a whole number from 1 to 86400, "
              "not \"-5\"");
}

TEST(SettingsCatalogTest, EveryNameOnceWithADescriptionAndSecretsHidden) {
    std::set<std::string> names;
    for (const SettingInfo& info : SettingsCatalog()) {
        // insert reports false on a second copy of a name, which catches duplicates in the
        // catalog.
        EXPECT_TRUE(names.insert(info.name).second) << info.name;
        EXPECT_NE(std::string(info.description), "") << info.name;
        if (info.kind == SettingKind::kInteger) {
            EXPECT_LE(info.min, info.max) << info.name;
        }
    }
    // Each of these names must be present in the catalog.
    for (const char* name :
         {settingname::kConnString, settingname::kPdfJobTimeout, settingname::kLogTimeFormat,
          settingname::kLogJson, settingname::kSmtpRequireTlsForAuth, settingname::kMxPolicyFile,
          settingname::kDkimCanonicalization, settingname::kSenderStopPrefix})
        EXPECT_NE(FindSetting(name), nullptr) << name;
    const SettingInfo* password = FindSetting(settingname::kSmartHostPassword);
    ASSERT_NE(password, nullptr);
    // A secret set to any text shows only as "(set)", while an empty one shows as empty.
    EXPECT_EQ(ShownSettingValue(*password, "hunter2"), "(set)");
    EXPECT_EQ(ShownSettingValue(*password, ""), "");
    // "Colour" is near no known name, so there is no suggestion, matching the "Colour=blue" case.
    EXPECT_EQ(NearestSettingName("Colour"), "");
}

TEST(SettingsCatalogTest, SemaphoreNamesBelongToOneProgramFolder) {
    const std::string share = ShareSendLimitNameFor("/srv/kova/a");
    EXPECT_EQ(share.rfind("/ShareSendLimit_", 0), 0u) << share;
    // The name is the prefix plus 16 characters.
    EXPECT_EQ(share.size(), std::string("/ShareSendLimit_").size() + 16);
    // The same folder however it is written; another folder, another name.
    EXPECT_EQ(ShareSendLimitNameFor("/srv/kova/a/"), share);
    EXPECT_EQ(ShareSendLimitNameFor("/srv/kova/b/../a"), share);
    EXPECT_NE(ShareSendLimitNameFor("/srv/kova/b"), share);
    // The stop prefix begins with a slash, has no other slash and ends in '_', ready for an id to
    // be appended.
    const std::string stop = SenderStopPrefixFor("/srv/kova/a");
    EXPECT_EQ(stop.rfind("/KM4_SMTPS_STOP_", 0), 0u) << stop;
    EXPECT_EQ(stop.back(), '_');
    EXPECT_EQ(stop.find('/', 1), std::string::npos);
    // Every derived name passes the check of an explicit one.
    for (const std::string& name : {share, stop + "{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
                                    CommandEventNameFor("/etc/kova/system.conf")})
        EXPECT_EQ(CheckSettingValue(*FindSetting(settingname::kShareSendLimit), name), "") << name;
}

}  // namespace
