/*
 * Tests the log format options and their output. LogFormat::Parse turns the optional time and JSON
 * setting texts into a LogFormat, and TimeStamp renders a local time in classic or ISO 8601 form.
 * JsonEscape and JsonRecord turn a plain log line into a JSON object. The last test checks that a
 * CLogFile set to ISO times with JSON writes the text file plus a '.jsonl' companion.
 */
#include "log/LogFormat.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "log/LogFile.h"
#include "support/TestFiles.h"

namespace {

// Absent settings give Classic and no JSON. Values are case-sensitive: the time takes only
// 'classic' or 'iso8601' and JSON only '0' or '1'. A refusal returns false with a non-empty error.
TEST(LogFormat, SettingValues) {
    struct Case {
        std::optional<std::string> time, json;
        bool ok;
        LogFormat::Time expectedTime;
        bool expectedJson;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, LogFormat::Time::Classic, false},
        {"classic", "0", true, LogFormat::Time::Classic, false},
        {"iso8601", "1", true, LogFormat::Time::Iso8601, true},
        {"ISO8601", "1", false, LogFormat::Time::Classic, false},
        {"", "0", false, LogFormat::Time::Classic, false},
        {"classic", "yes", false, LogFormat::Time::Classic, false},
        {"rfc3339", "1", false, LogFormat::Time::Classic, false},
        {"classic", "maybe", false, LogFormat::Time::Classic, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time.value_or("<none>") + " / " + c.json.value_or("<none>"));
        LogFormat format;
        std::string error;
        ASSERT_EQ(LogFormat::Parse(c.time, c.json, format, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(format.time, c.expectedTime);
        EXPECT_EQ(format.json, c.expectedJson);
    }
}

// The offset is in minutes, so 330 gives +05:30 and -210 gives -03:30. The classic form shows
// neither the offset nor the date.
TEST(LogFormat, TimeStamps) {
    const platform::LocalTime t{2026, 3, 0, 1, 4, 5, 6, 7};
    struct Case {
        LogFormat::Time format;
        long offset;
        const char* expected;
    };
    const Case cases[] = {
        {LogFormat::Time::Classic, 60, "04:05:06"},
        {LogFormat::Time::Iso8601, 0, "2026-03-01T04:05:06.007+00:00"},
        {LogFormat::Time::Iso8601, 330, "2026-03-01T04:05:06.007+05:30"},
        {LogFormat::Time::Iso8601, -210, "2026-03-01T04:05:06.007-03:30"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logformat::TimeStamp(c.format, t, c.offset), c.expected) << c.expected;
}

TEST(LogFormat, JsonEscapesEveryByte) {
    // The test string is built with sizeof minus the terminator so that the embedded NUL stays in
    // it.
    static constexpr char kControls[] = "nul \0 bell \a esc \x1b del \x7f";
    struct Case {
        std::string in;
        const char* expected;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"quote \" backslash \\ slash /", "quote \\\" backslash \\\\ slash /"},
        {"\r\n\t", "\\r\\n\\t"},
        {std::string(kControls, sizeof kControls - 1),
         "nul \\u0000 bell \\u0007 esc \\u001b del \\u007f"},
        {"z\xc3\xbc"
         "rich \xe2\x82\xac \xf0\x9f\x98\x80",
         "z\xc3\xbc"
         "rich \xe2\x82\xac \xf0\x9f\x98\x80"},
        // Bytes that are no UTF-8: a lone continuation, a cut sequence, an overlong form, a
        // surrogate and a lead byte that never starts one.
        {"a\x80z", "a\\u0080z"},
        {"cut \xe2\x82", "cut \\u00e2\\u0082"},
        {"overlong \xc0\xaf", "overlong \\u00c0\\u00af"},
        {"surrogate \xed\xa0\x80", "surrogate \\u00ed\\u00a0\\u0080"},
        {"\xff", "\\u00ff"},
    };
    for (const Case& c : cases) EXPECT_EQ(logformat::JsonEscape(c.in), c.expected) << c.expected;
}

// JsonRecord reads 'source,code,' off the front, drops the trailing CRLF and adds session and
// msgid where the line holds them. In an activity line the field after the code is the session,
// and the GUID after 'Message ' is the msgid. In a sender line the leading GUID is the msgid and
// '(session S3)' gives the session. A syserr line gets neither source nor code.
TEST(LogFormat, JsonRecordsNameWhatTheLineKnows) {
    const std::string t = "2026-03-01T04:05:06.007+00:00";
    struct Case {
        const char* log;
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"activity", "1,1,SMTP Receiving Service started.\r\n",
         R"j({"time":"2026-03-01T04:05:06.007+00:00","log":"activity","source":1,"code":1,)j"
         R"j("message":"SMTP Receiving Service started."})j"},
        {"activity",
         "3,1,a1b2,Added into the queue(r@example.org). Message "
         "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}.\r\n",
         R"j({"time":"2026-03-01T04:05:06.007+00:00","log":"activity","source":3,"code":1,)j"
         R"j("session":"a1b2","msgid":"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}",)j"
         R"j("message":"Added into the queue(r@example.org). Message )j"
         R"j({0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}."})j"},
        {"sender",
         "5,1,{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D},Delivered <r@example.org> (attempt 1) "
         "[ok]: 250 fine (session S3)\r\n",
         R"j({"time":"2026-03-01T04:05:06.007+00:00","log":"sender","source":5,"code":1,)j"
         R"j("session":"S3","msgid":"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}",)j"
         R"j("message":"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D},Delivered <r@example.org> )j"
         R"j((attempt 1) [ok]: 250 fine (session S3)"})j"},
        // A campaign's GUID is not taken for a message identifier.
        {"sender", "5,2,Sending campaign {0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D} (1).\r\n",
         R"j({"time":"2026-03-01T04:05:06.007+00:00","log":"sender","source":5,"code":2,)j"
         R"j("message":"Sending campaign {0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D} (1)."})j"},
        {"syserr", "Database Error: x\r\n\tCode = 1\r\n",
         R"j({"time":"2026-03-01T04:05:06.007+00:00","log":"syserr",)j"
         R"j("message":"Database Error: x\r\n\tCode = 1"})j"},
    };
    for (const Case& c : cases) EXPECT_EQ(logformat::JsonRecord(t, c.log, c.line), c.expected);
}

TEST(LogFormat, LogFileWritesIsoTimesAndTheJsonCompanion) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / testsupport::CurrentTestFolderName("kova-logfmt");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const platform::LocalTime now{2026, 12, 6, 12, 23, 59, 58, 250};
    // The expected stamp uses this machine's offset for that time, so the test holds in any time
    // zone.
    const long offset = platform::UtcOffsetMinutes(now);
    const std::string stamp = logformat::TimeStamp(LogFormat::Time::Iso8601, now, offset);
    {
        CLogFile log("S", "4.0", folder.string(), "%04d%02d%02d.log", [now] { return now; });
        log.SetFormat({LogFormat::Time::Iso8601, true}, "activity");
        log.Write(LogSource::kService, LogCode::kInfo, "%s\r\n", "say \"hi\"\x01");
    }
    const std::string text = testsupport::ReadFileText((folder / "20261212.log").string());
    // The text file keeps the message unescaped, with its quotes and control byte as written,
    // after the ISO stamp.
    EXPECT_NE(text.find("\r\n" + stamp + " 1,1,say \"hi\"\x01\r\n"), std::string::npos) << text;
    // The companion is the log path plus '.jsonl' and holds one JSON object per record, ended by a
    // bare LF.
    EXPECT_EQ(testsupport::ReadFileText((folder / "20261212.log.jsonl").string()),
              "{\"time\":\"" + stamp +
                  "\",\"log\":\"activity\",\"source\":1,\"code\":1,\"message\":\"say "
                  "\\\"hi\\\"\\u0001\"}\n");
    std::filesystem::remove_all(folder);
}

}  // namespace
