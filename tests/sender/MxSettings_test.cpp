/*
 * Tests the MX part of the sender's settings. It checks the defaults when only Delivery=mx is
 * given, the exact message for each malformed MX key, and a policy file whose lines override the
 * defaults the settings set. Every text goes through a helper that loads it as a settings file
 * with /opt/kova as the base folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "config/SettingsFile.h"
#include "sender/SenderSettings.h"

namespace {

// Every text gets the same Conn String line in front, so a case writes only the keys it tests. A
// relative MX Policy File resolves against /opt/kova, as the row naming "policy" expects.
bool LoadSettings(const std::string& text, SenderSettings& settings, std::string& error) {
    CSettingsFile file;
    if (!file.LoadText("Conn String=sqlite:kova.db\n" + text)) {
        error = "unreadable settings";
        return false;
    }
    return settings.Load(file, "/opt/kova", error);
}

}  // namespace

TEST(MxSettings, DefaultsAndMalformedValuesRefusedWithTheirName) {
    SenderSettings defaults;
    std::string error;
    ASSERT_TRUE(LoadSettings("Delivery=mx\n", defaults, error)) << error;
    EXPECT_EQ(defaults.delivery, SenderSettings::Delivery::Mx);
    EXPECT_EQ(defaults.dnsServer, "");
    // The port is kept as the text "25", and the DNS server is left empty.
    EXPECT_EQ(defaults.mxPort, "25");
    const DestinationLimits& d = defaults.mxPolicy.Defaults();
    EXPECT_EQ(d.connections, 10);
    EXPECT_EQ(d.messagesPerConnection, 100);
    EXPECT_EQ(d.ratePerSecond, 0);
    EXPECT_EQ(d.backoffSeconds, 300);
    EXPECT_EQ(d.tls, MxTls::May);

    const struct {
        const char* text;
        const char* error;  // empty: accepted
    } rows[] = {
        {"DNS Server=127.0.0.1:5353\nMX Port=2525\nMX TLS=verify\nMX Rate Per Destination=0.5\n",
         ""},
        {"DNS Server=[::1]:53\n", ""},
        {"DNS Server=ns.example\n",
         "\"DNS Server\" must be an address or address:port, not \"ns.example\""},
        {"MX Port=0\n", "\"MX Port\" must be a whole number from 1 to 65535, not \"0\""},
        {"MX Connections Per Destination=many\n",
         "\"MX Connections Per Destination\" must be a whole number from 1 to 1000, not "
         "\"many\""},
        {"MX Messages Per Connection=0\n",
         "\"MX Messages Per Connection\" must be a whole number from 1 to 1000000, not \"0\""},
        {"MX Rate Per Destination=-2\n",
         "\"MX Rate Per Destination\" must be a number of messages per second (0: no limit), "
         "not \"-2\""},
        {"MX Backoff Seconds=1h\n",
         "\"MX Backoff Seconds\" must be a whole number from 0 to 604800, not \"1h\""},
        {"MX TLS=required\n", "\"MX TLS\" must be may, off or verify, not \"required\""},
        {"MX Policy File=/nonexistent/policy\n",
         "cannot read the MX policy file /nonexistent/policy"},
        {"MX Policy File=policy\n", "cannot read the MX policy file /opt/kova/policy"},
        // A mistake shows even while another delivery is chosen.
        {"Delivery=outbox\nMX Port=x\n",
         "\"MX Port\" must be a whole number from 1 to 65535, not \"x\""},
    };
    // Rows without a Delivery line get Delivery=mx in front; only a row with its own Delivery line
    // is loaded exactly as written.
    for (const auto& row : rows) {
        SenderSettings settings;
        std::string why;
        const bool ok = LoadSettings(std::string(row.text).find("Delivery=") == std::string::npos
                                         ? std::string("Delivery=mx\n") + row.text
                                         : std::string(row.text),
                                     settings, why);
        EXPECT_EQ(ok, std::string(row.error).empty()) << row.text;
        EXPECT_EQ(why, row.error) << row.text;
    }
}

// mkstemp makes a unique file, which is closed at once and then written by its path. MX
// Connections Per Destination=7 becomes the default behind the policy, so example.org, which has
// no line, gets 7 while example.com's line gives 2 and tls off.
TEST(MxSettings, ThePolicyFileOverridesTheDefaultsAndItsErrorsNameFileAndLine) {
    char path[] = "/tmp/kova-mx-policy-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path);
        out << "# per destination\nexample.com connections=2 tls=off\n";
    }
    SenderSettings settings;
    std::string error;
    ASSERT_TRUE(LoadSettings(std::string("Delivery=mx\nMX Connections Per Destination=7\n"
                                         "MX Policy File=") +
                                 path + "\n",
                             settings, error))
        << error;
    EXPECT_EQ(settings.mxPolicy.For("example.com", {}).connections, 2);
    EXPECT_EQ(settings.mxPolicy.For("example.com", {}).tls, MxTls::Off);
    EXPECT_EQ(settings.mxPolicy.For("example.org", {}).connections, 7);
    {
        std::ofstream out(path, std::ios::app);
        out << "example.org tls=sometimes\n";
    }
    SenderSettings broken;
    EXPECT_FALSE(
        LoadSettings(std::string("Delivery=mx\nMX Policy File=") + path + "\n", broken, error));
    EXPECT_EQ(error, std::string(path) + ":3: \"tls=sometimes\": tls is off, may or verify");
    std::remove(path);
}
