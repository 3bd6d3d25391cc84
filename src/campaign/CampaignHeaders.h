#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The headers a campaign asks the sender to put on each of its messages: one-click
// unsubscribe (List-Unsubscribe with an HTTPS URL and an optional mailto address, and
// List-Unsubscribe-Post) and a Feedback-ID. Values come from the database, where the admin
// tool or the front end writes them, so every value is checked where it is set and again
// where it is used: nothing in it may break the URL, the header or the message.
namespace campaign {

// The stored values; an empty value is not set.
struct HeaderSettings {
    // An https:// URL that may hold the placeholders {msgid}, {recipient} and {campaign},
    // each replaced by its value percent-encoded.
    std::string unsubscribeUrl;
    // An address (local@domain) that goes beside the URL as a mailto: URI.
    std::string unsubscribeMailto;
    // Printable text without blanks, usually a:b:c:SenderId; may hold {campaign}.
    std::string feedbackId;

    bool Empty() const {
        return unsubscribeUrl.empty() && unsubscribeMailto.empty() && feedbackId.empty();
    }
};

// Longest URL template, mailto address and Feedback-ID the checks take.
inline constexpr size_t kMaxUnsubscribeUrl = 512;
inline constexpr size_t kMaxUnsubscribeMailto = 254;
inline constexpr size_t kMaxFeedbackId = 200;

// Empty when the value may be stored, else what is wrong with it.
std::string UnsubscribeUrlError(std::string_view url);
std::string UnsubscribeMailtoError(std::string_view address);
std::string FeedbackIdError(std::string_view feedbackId);
// Every value, and that a mailto address only goes with a URL.
std::string HeaderSettingsError(const HeaderSettings& settings);

// What the placeholders of one message stand for.
struct MessageValues {
    std::string msgId;
    std::string recipient;
    std::string campaignId;
};

// The text with every byte outside A-Z a-z 0-9 - . _ ~ written as %XX.
std::string PercentEncode(std::string_view text);

// The header fields of a message for checked settings, each line ended by eol, long ones
// folded (List-Unsubscribe between its URIs, never inside one): List-Unsubscribe and
// List-Unsubscribe-Post when a URL is set, Feedback-ID when one is set; empty when none
// is. False with a reason when the expanded URL cannot fit a header line.
bool ComposeHeaderFields(const HeaderSettings& settings, const MessageValues& values,
                         std::string_view eol, std::string& fields, std::string& error);

}  // namespace campaign
