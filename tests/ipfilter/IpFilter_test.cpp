// The IP filter: list text, address forms, the entry limit, admission, and how the
// settings rows load the lists.
#include "ipfilter/IpFilter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/ServiceSettings.h"

namespace {

struct ListRow {
    const char* list;
    int count;
    std::vector<std::pair<const char*, bool>> probes;  // address, listed
};

// Entries are split on ';'. Each is led by lower-case 'a' (one address), 'b' (address,mask) or 'c'
// (low,high, both ends inclusive). An entry with an upper-case or unknown letter, a missing half
// or an unreadable low value is dropped alone, and loading goes on. Empty and quoted-empty entries
// are skipped, and quotes around an entry are removed.
TEST(IpFilterTest, ListTextsAndTheirMatches) {
    const ListRow rows[] = {
        {"a10.0.0.0", 1, {{"10.1.2.3", true}, {"10.255.255.255", true}, {"11.0.0.1", false}}},
        {"a0.0.0.0", 1, {{"1.2.3.4", true}, {"255.255.255.254", true}}},
        {"a192.168.0.10", 1, {{"192.168.0.10", true}, {"192.168.0.11", false}}},
        {"a192.168.0.0", 1, {{"192.168.7.9", true}, {"192.169.0.0", false}}},
        {"a255.255.255.255", 0, {{"255.255.255.255", false}}},
        {"b192.168.1.0,255.255.255.0;c172.16.0.1,172.16.0.20",
         2,
         {{"192.168.1.77", true},
          {"192.168.2.1", false},
          {"172.16.0.1", true},
          {"172.16.0.20", true},
          {"172.16.0.21", false},
          {"172.16.0.0", false}}},
        {"C10.0.0.1,10.0.0.9", 0, {{"10.0.0.5", false}}},
        {"A10.0.0.1;B10.0.0.0,255.0.0.0", 0, {{"10.0.0.1", false}}},
        {"b10.1.0.0", 0, {}},
        {"b10.1.0.0,", 0, {}},
        {"b,255.0.0.0", 0, {}},
        {"c10.0.0.1,10.0.0.9,10.0.0.200", 1, {{"10.0.0.9", true}, {"10.0.0.10", false}}},
        {"b10.0.0.0,255.255.255.2550", 0, {}},  // a value over 15 characters
        {"b10.0.0.0,255.0.0.0,garbage", 1, {{"10.9.9.9", true}}},
        {"c10.0.0.5,nonsense",
         1,
         {{"10.0.0.4", false}, {"255.255.255.254", true}}},  // open upwards
        {"cnonsense,10.0.0.5", 0, {}},
        {";;a10.0.0.1;;;a10.0.0.2;", 2, {{"10.0.0.2", true}}},
        {"\"a10.0.0.1\";\"b10.0.0.0,255.255.0.0\"", 2, {{"10.0.3.3", true}}},
        {"\"\";a10.0.0.1", 1, {{"10.0.0.1", true}}},
        {"x10.0.0.1;a10.0.0.2", 1, {{"10.0.0.1", false}, {"10.0.0.2", true}}},
        {"", 0, {{"127.0.0.1", false}}},
    };
    // A fresh filter for each row keeps one row's entries out of the next row's count and probes.
    for (const ListRow& row : rows) {
        CIpFilter filter;
        filter.LoadList(row.list);
        EXPECT_EQ(filter.Count(), row.count) << row.list;
        for (const auto& [address, listed] : row.probes)
            EXPECT_EQ(filter.IsListed(address), listed) << row.list << " / " << address;
    }
}

TEST(IpFilterTest, OverLongEntryEndsTheLoading) {
    CIpFilter filter;
    filter.LoadList("a10.0.0.1;a" + std::string(255, '1') + ";a10.0.0.2");
    EXPECT_EQ(filter.Count(), 1);
    EXPECT_FALSE(filter.IsListed("10.0.0.2"));
    // 255 characters is still an entry (that cannot be read): loading goes on.
    filter.LoadList("a" + std::string(254, '1') + ";a10.0.0.2");
    EXPECT_TRUE(filter.IsListed("10.0.0.2"));
}

TEST(IpFilterTest, AddressFormsOfInetAddr) {
    const struct {
        const char* text;
        uint32_t hostOrder;  // 0xFFFFFFFF: cannot be read
    } rows[] = {
        {"10.1.2.3", 0x0A010203},  {"10.1", 0x0A000001},       {"10.1.2", 0x0A010002},
        {"167772161", 0x0A000001}, {"0x0A000001", 0x0A000001}, {"012.0.0.1", 0x0A000001},
        {"0xA.0.0.1", 0x0A000001}, {"10.0.0.256", 0xFFFFFFFF}, {"", 0xFFFFFFFF},
        {"abc", 0xFFFFFFFF},       {"1.2.3.4.5", 0xFFFFFFFF},  {"08.0.0.1", 0xFFFFFFFF},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ntohl(CIpFilter::ParseAddress(row.text)), row.hostOrder) << row.text;

    // The short forms work in entries too.
    CIpFilter filter;
    filter.LoadList("c10.1,10.255");
    EXPECT_TRUE(filter.IsListed("10.0.0.1"));
    EXPECT_TRUE(filter.IsListed("10.0.0.255"));
    EXPECT_FALSE(filter.IsListed("10.0.1.0"));
    filter.LoadList("b0x0A000000,0xFF000000");
    EXPECT_TRUE(filter.IsListed("10.200.0.1"));
}

TEST(IpFilterTest, UnreadablePeerMatchesOnlyCatchAllEntries) {
    CIpFilter filter;
    filter.LoadList("a10.0.0.0");
    EXPECT_FALSE(filter.IsListed("not an address"));
    filter.LoadList("a0.0.0.0");
    EXPECT_TRUE(filter.IsListed("not an address"));
}

TEST(IpFilterTest, AtMost256Entries) {
    std::string list;
    for (int i = 0; i < 257; ++i)
        list += "a10.1." + std::to_string(i / 250 + 1) + "." + std::to_string(i % 250 + 1) + ";";
    CIpFilter filter;
    filter.LoadList(list);
    EXPECT_EQ(filter.Count(), 256);
    EXPECT_TRUE(filter.IsListed("10.1.2.6"));   // entry 256
    EXPECT_FALSE(filter.IsListed("10.1.2.7"));  // entry 257 was not added
    EXPECT_FALSE(filter.AddAddress("10.9.9.9"));
    EXPECT_FALSE(filter.AddMask("10.9.9.9", "255.255.255.255"));
    EXPECT_FALSE(filter.AddRange("10.9.9.9", "10.9.9.10"));
    filter.Clear();
    EXPECT_EQ(filter.Count(), 0);
    EXPECT_TRUE(filter.AddAddress("10.9.9.9"));
}

// Mode 1 admits only listed peers, mode 0 admits every peer that is not listed, and mode 2 refuses
// a peer even with an empty list.
TEST(IpFilterTest, AdmissionByMode) {
    CIpFilter filter;
    // An empty list refuses everyone in allow-list mode and admits everyone in deny-list mode.
    EXPECT_FALSE(IsPeerAdmitted(filter, 1, "127.0.0.1"));
    EXPECT_FALSE(IsPeerAdmitted(filter, 2, "127.0.0.1"));
    EXPECT_TRUE(IsPeerAdmitted(filter, 0, "127.0.0.1"));
    filter.LoadList("a127.0.0.1");
    EXPECT_TRUE(IsPeerAdmitted(filter, 1, "127.0.0.1"));
    EXPECT_FALSE(IsPeerAdmitted(filter, 1, "127.0.0.2"));
    EXPECT_FALSE(IsPeerAdmitted(filter, 0, "127.0.0.1"));
    EXPECT_TRUE(IsPeerAdmitted(filter, 0, "127.0.0.2"));
}

class SettingRowsTest : public ::testing::Test {
protected:
    CServiceSettings settings;
    // Tests call filter() again after every ApplyRows rather than keeping a filter pointer across
    // calls.
    CServiceSettings* config = &settings;
    // The filter of the settings in effect, held until the next rows are applied.
    const CIpFilter* filter() { return &config->Receiver()->IpFilter(); }
};

TEST_F(SettingRowsTest, ListsAreJudgedByTheListenValueOfTheirRow) {
    // Allow list before Listen: judged by the default 1, so it is loaded.
    config->ApplyRows({{"ListenAllowIPs", "a10.0.0.1"}, {"Listen", "0"}});
    // Listen is now 0, yet the allow list loaded under the earlier value of 1 is still in the
    // filter.
    EXPECT_EQ(config->Smtp().listen, 0);
    EXPECT_TRUE(filter()->IsListed("10.0.0.1"));
    // Now in deny-list mode: an allow list is not loaded and does not empty the filter.
    config->ApplyRows({{"ListenAllowIPs", "a10.0.0.2"}});
    EXPECT_TRUE(filter()->IsListed("10.0.0.1"));
    EXPECT_FALSE(filter()->IsListed("10.0.0.2"));
    // A deny list is loaded in deny-list mode and replaces the entries.
    config->ApplyRows({{"ListenDenyIPs", "a10.0.0.3"}});
    EXPECT_FALSE(filter()->IsListed("10.0.0.1"));
    EXPECT_TRUE(filter()->IsListed("10.0.0.3"));
}

// The deny list row is judged while the default 1 is still in effect, so it is skipped and nothing
// loads it when Listen later becomes 0.
TEST_F(SettingRowsTest, DenyListBeforeListenIsIgnoredOnFirstLoad) {
    config->ApplyRows({{"ListenDenyIPs", "a10.0.0.3"}, {"Listen", "0"}});
    EXPECT_EQ(filter()->Count(), 0);
}

TEST_F(SettingRowsTest, ListenTwoLoadsNoListAndRefusesEveryone) {
    config->ApplyRows(
        {{"Listen", "2"}, {"ListenAllowIPs", "a127.0.0.1"}, {"ListenDenyIPs", "a127.0.0.1"}});
    EXPECT_EQ(filter()->Count(), 0);
    EXPECT_FALSE(IsPeerAdmitted(*filter(), config->Smtp().listen, "127.0.0.1"));
}

// An empty set of rows returns false. The set below returns true even though several of its values
// are refused.
TEST_F(SettingRowsTest, OtherSettings) {
    EXPECT_FALSE(config->ApplyRows({}));
    EXPECT_TRUE(config->ApplyRows({{"ServerPort", "70000"},
                                   {"ServerIP", "1234567890123456"},
                                   {"serverport", "25"},
                                   {"AuthType", " -7x"},
                                   {"AuthLoginId", std::string(65, 'u')},
                                   {"AuthLoginPwd", std::string(128, 'p')}}));
    // Port 70000 and the lower-case 'serverport' row both leave the port at 4464. A 16-character
    // ServerIP and a 65-character login id are left empty, and ' -7x' reads as -7. A 128-character
    // password is kept.
    SmtpSettings s = config->Smtp();
    EXPECT_EQ(s.serverPort, 4464);
    EXPECT_EQ(s.serverIp, "");
    EXPECT_EQ(s.authType, -7);
    EXPECT_EQ(s.authLoginId, "");
    EXPECT_EQ(s.authLoginPwd, std::string(128, 'p'));
}

// What the admin tool refuses before writing a list the filter would read only in part.
TEST(IpFilterListErrorTest, NamesTheFirstEntryTheFilterWouldSkip) {
    // An empty fragment means ListError must return an empty string. That holds for an empty list,
    // for quoted entries and for an all-ones mask.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"a127.0.0.1;b10.0.0.0,255.0.0.0;c10.1.1.1,10.1.1.9;\"a192.0.2.1\"", ""},
        {"b10.0.0.1,255.255.255.255", ""},
        {"127.0.0.1", "must begin with a (address)"},
        {"a127.0.0.1;192.0.2.2", "\"192.0.2.2\" must begin with a"},
        {"a300.1.1.1", "no IPv4 address"},
        {"b10.0.0.0", "two IPv4 addresses"},
        {"c10.0.0.1,x", "two IPv4 addresses"},
    };
    for (const auto& [list, error] : cases) {
        const std::string found = CIpFilter::ListError(list);
        if (*error == '\0')
            EXPECT_EQ(found, "") << list;
        else
            EXPECT_NE(found.find(error), std::string::npos) << list << ": " << found;
    }
    // This builds one entry more than kMaxEntries by repeating a single valid address, so only the
    // count can produce the error.
    std::string many;
    for (int i = 0; i <= CIpFilter::kMaxEntries; ++i) many += "a10.0.0.1;";
    EXPECT_NE(CIpFilter::ListError(many).find("more than 256 entries"), std::string::npos);
}

}  // namespace
