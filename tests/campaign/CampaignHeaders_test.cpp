/*
 * Tests the value checks and the header fields built for List-Unsubscribe, List-Unsubscribe-Post
 * and Feedback-ID. ExpectChecks runs any checker that returns an error text (empty when the value
 * is accepted) over a table of cases. ComposeHeaderFields merges per-campaign HeaderSettings (URL,
 * mailto address, feedback id) with per-message values. It writes the fields in the line ending it
 * is given, or returns false with an error. The cases trace how substituted values are
 * percent-encoded, where the List-Unsubscribe line folds, and where the 512-octet URL, 254-octet
 * address and 998-octet line limits fall.
 */
#include "campaign/CampaignHeaders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using campaign::ComposeHeaderFields;
using campaign::HeaderSettings;
using campaign::MessageValues;

// One value to check, with a piece of the error it must produce.
struct Case {
    std::string value;
    std::string error;  // a part of the error; empty: taken
};

// Each case must either pass, with an empty error, or fail with an error containing the given
// piece.
void ExpectChecks(std::string (*check)(std::string_view), const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const std::string error = check(c.value);
        if (c.error.empty())
            EXPECT_EQ(error, "") << c.value;
        else
            EXPECT_NE(error.find(c.error), std::string::npos)
                << "value: " << c.value << "\nerror: " << error;
    }
}

TEST(CampaignHeadersTest, UnsubscribeUrlIsHttpsWithAHostAndNothingThatBreaksAHeader) {
    ExpectChecks(
        campaign::UnsubscribeUrlError,
        {
            {"https://example.com/u?m={msgid}&r={recipient}&c={campaign}", ""},
            {"HTTPS://mail.example.com", ""},
            {"https://[2001:db8::1]:8443/u/%7E{msgid}#x", ""},
            {"https://example.com:443/a,b;c=d'e(f)*+!$", ""},
            {"http://example.com/u", "must start with https://"},
            {"mailto:u@example.com", "must start with https://"},
            {"https:///u", "no host"},
            {"https://", "no host"},
            {"https://user:pw@example.com/u", "user name or password"},
            {"https://{recipient}.example.com/u", "no valid host name"},
            {"https://-bad.example.com/", "no valid host name"},
            {"https://example.com:99999/", "no valid port"},
            {"https://example.com:/", "no valid port"},
            {"https://example.com/u\r\nBcc: victim@example.org", "a line break"},
            {"https://example.com/u\n", "a line break"},
            {"https://example.com/u\tx", "a control character"},
            {"https://example.com/a b", "a blank"},
            {"https://example.com/\"x\"", "the character '\"'"},
            {"https://example.com/>, <https://evil.example/", "the character '>'"},
            {"<https://example.com/>", "the character '<'"},
            {"https://ex\xC3\xA4mple.com/", "outside ASCII"},
            {"https://example.com/%zz", "two hexadecimal digits"},
            {"https://example.com/%4", "two hexadecimal digits"},
            {"https://example.com/{to}", "only {msgid}, {recipient} and {campaign}"},
            {"https://example.com/{msgid", "only {msgid}"},
            {"https://example.com/}", "the character '}'"},
            {"", "empty"},
            {"https://example.com/" + std::string(492, 'a'), ""},
            {"https://example.com/" + std::string(493, 'a'), "513 octets long; at most 512"},
        });
}

// Three labels of 60 letters and one of last letters.
std::string LongDomain(size_t last) {
    // The domain is 3×60 letters, 3 dots and last letters. With last 6 it is 189 octets, so 64 +
    // "@" + 189 = 254 is accepted; with last 7 the address is 255 and refused.
    const std::string label(60, 'b');
    return label + "." + label + "." + label + "." + std::string(last, 'c');
}

TEST(CampaignHeadersTest, MailtoIsOneAddressAndFeedbackIdOnePrintableWord) {
    ExpectChecks(campaign::UnsubscribeMailtoError,
                 {
                     {"unsubscribe@example.com", ""},
                     {"list+off.now@mail.example.org", ""},
                     {"o'neil&co=1@example.com", ""},
                     {"mailto:unsubscribe@example.com", "without \"mailto:\""},
                     {"a@b>, <https://evil.example", "a blank"},
                     {"a@example.com,b@example.com", "not one address"},
                     {"<a@example.com>", "not one address"},
                     {"\"quoted\"@example.com", "not one address"},
                     {"a@@example.com", "not one address"},
                     {"no-at-sign", "not one address"},
                     {".a@example.com", "not one address"},
                     {"a..b@example.com", "not one address"},
                     {"a@-example.com", "not one address"},
                     {"a@example.com\r\nBcc: x@y.z", "a line break"},
                     {"a\x7F@example.com", "a control character"},
                     {std::string(65, 'a') + "@example.com", "not one address"},
                     {std::string(64, 'a') + "@" + LongDomain(6), ""},
                     {std::string(64, 'a') + "@" + LongDomain(7), "at most 254"},
                     {"", "empty"},
                 });
    // A Feedback-ID takes only the {campaign} placeholder; 200 octets pass and 201 fail.
    ExpectChecks(campaign::FeedbackIdError, {
                                                {"c123:customer7:newsletter:KovaMail", ""},
                                                {"{campaign}:acme:promo:kova", ""},
                                                {"a:b c", "a blank"},
                                                {"a:b\r\nBcc: x@y.z", "a line break"},
                                                {"a:\xC3\xA4", "outside ASCII"},
                                                {"{msgid}:x", "only {campaign} is replaced"},
                                                {"a:}", "the character '}'"},
                                                {std::string(200, 'f'), ""},
                                                {std::string(201, 'f'), "at most 200"},
                                                {"", "empty"},
                                            });
    // The arguments are URL, mailto and feedback id. A mailto address with no URL is refused.
    EXPECT_NE(campaign::HeaderSettingsError({"", "u@example.com", ""}).find("only beside"),
              std::string::npos);
    // A bad mailto address is reported even when the URL is good.
    EXPECT_NE(campaign::HeaderSettingsError({"https://e.example/", "bad", ""}).find("not one"),
              std::string::npos);
    EXPECT_EQ(campaign::HeaderSettingsError({"https://e.example/", "u@example.com", "a:b"}), "");
}

// Every value stands in the URL percent-encoded: no value can end the URI, the field or the
// line, nor add a URI of its own.
TEST(CampaignHeadersTest, HostileValuesArePercentEncodedIntoTheUrl) {
    // The URL carries all three placeholders, and the Feedback-ID carries {campaign}.
    const HeaderSettings settings{"https://u.example/x?m={msgid}&r={recipient}&c={campaign}", "",
                                  "{campaign}:acme:news:kova"};
    // The message id, recipient and campaign each hold characters that could end the URI or the
    // line if left raw.
    const MessageValues values{"<id 1@host>\r\nBcc: all@example.org", "a@b>, <https://evil",
                               "{0B1E5D6C-1111-4A5B-9C8D-7E6F5A4B3C2D}"};
    std::string fields, error;
    ASSERT_TRUE(ComposeHeaderFields(settings, values, "\r\n", fields, error)) << error;
    // In the URL, each value is encoded (CR LF as %0D%0A, '<' as %3C, braces as %7B/%7D), while
    // the template's own '?', '&' and '=' stay. The Feedback-ID takes the campaign as it is, and a
    // URL brings the One-Click Post field with it.
    EXPECT_EQ(fields,
              "List-Unsubscribe: <https://u.example/x?m=%3Cid%201%40host%3E%0D%0ABcc%3A%20all%40"
              "example.org&r=a%40b%3E%2C%20%3Chttps%3A%2F%2Fevil&c=%7B0B1E5D6C-1111-4A5B-9C8D-"
              "7E6F5A4B3C2D%7D>\r\n"
              "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
              "Feedback-ID: {0B1E5D6C-1111-4A5B-9C8D-7E6F5A4B3C2D}:acme:news:kova\r\n");
    // Unreserved characters stay; an 8-bit value becomes its octets.
    EXPECT_EQ(campaign::PercentEncode("Az09-._~ /\xC3\xA4"), "Az09-._~%20%2F%C3%A4");
}

TEST(CampaignHeadersTest, ListUnsubscribeFoldsBetweenItsUrisAndRefusesAUrlNoLineHolds) {
    std::string fields, error;
    // Both fit in 78: one line, in the line ends the message uses.
    ASSERT_TRUE(ComposeHeaderFields({"https://u.example/{msgid}", "off@example.com", ""},
                                    {"m1", "r@example.com", "{C}"}, "\n", fields, error));
    // The line is 18 + 22 + 2 + 24 = 66 octets, within 78, so nothing folds, and it ends in the
    // "\n" that was passed in.
    EXPECT_EQ(fields,
              "List-Unsubscribe: <https://u.example/m1>, <mailto:off@example.com>\n"
              "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n");
    // Longer: folded after the comma, never inside a URI; a local part's characters that a
    // mailto URI may not hold are encoded.
    const std::string longUrl = "https://unsubscribe.example.com/one-click/" + std::string(40, 'p');
    // The URL alone is 42 + 40 = 82 octets, past 78, so the line folds after the comma. In the
    // local part, '&' and '=' become %26 and %3D, while the apostrophe stays.
    ASSERT_TRUE(ComposeHeaderFields({longUrl, "o'neil&co=1@example.com", ""},
                                    {"m1", "r@example.com", "{C}"}, "\r\n", fields, error));
    EXPECT_EQ(fields, "List-Unsubscribe: <" + longUrl +
                          ">,\r\n <mailto:o'neil%26co%3D1@example.com>\r\n"
                          "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n");
    // The recipient grows the URL past what a 998-octet line holds: refused, not cut.
    const std::string recipient = std::string(200, '%') + "@example.com";  // 3 octets each
    const HeaderSettings big{"https://u.example/" + std::string(400, 'a') + "?r={recipient}", "",
                             ""};
    EXPECT_FALSE(ComposeHeaderFields(big, {"m1", recipient, "{C}"}, "\r\n", fields, error));
    EXPECT_NE(error.find("more than a header line holds"), std::string::npos) << error;
    // Just within: the first line is 997 octets, room for the comma.
    const HeaderSettings edge{"https://u.example/" + std::string(959, 'a'), "off@example.com", ""};
    ASSERT_TRUE(ComposeHeaderFields(edge, {"m1", "r", "{C}"}, "\r\n", fields, error)) << error;
    EXPECT_EQ(fields.find("\r\n"), 998u);
    // One octet longer is refused, even with no mailto URI to follow.
    EXPECT_FALSE(ComposeHeaderFields({edge.unsubscribeUrl + "a", "", ""}, {"m1", "r", "{C}"},
                                     "\r\n", fields, error));
    // Nothing set: no field.
    ASSERT_TRUE(ComposeHeaderFields({}, {"m1", "r", "{C}"}, "\r\n", fields, error));
    EXPECT_EQ(fields, "");
}

}  // namespace
