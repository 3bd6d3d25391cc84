/*
 * Checks mime::IsSingleMailbox, which accepts only one bare local@domain address and otherwise
 * returns false with a fixed reason in its second argument.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mime/address/SplitAddress.h"

namespace {

// An address an application wrote is one mailbox or refused with the reason.
TEST(SingleMailboxTest, OneMailboxOrTheReason) {
    // The limits are 64 for the local part, 64 for the domain and 128 for the whole: 64 + 1 + 64 =
    // 129 is refused though each part fits, while 64 + 1 + 63 = 128 passes.
    const std::string local64(64, 'l'), domain64 = std::string(60, 'd') + ".org";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"kunde@example.org", ""},
        {"\"john doe\"@example.org", ""},
        {"j\xC3\xBCrgen@example.de", ""},
        {local64 + "@" + domain64, "the address is too long"},  // 129 characters
        {local64 + "@" + std::string(59, 'd') + ".org", ""},    // 128
        {std::string(65, 'l') + "@example.org", "the address is too long"},
        {"l@" + domain64, ""},
        {"l@" + std::string(61, 'd') + ".org", "the address is too long"},  // a domain of 65
        {"", "no address"},
        {"x@example.org\r\nBcc: y@example.org", "a control character in the address"},
        {"x@example.org\x7F", "a control character in the address"},
        {"a@example.org, b@example.org", "more than one address"},
        {"a@example.org;b@example.org", "more than one address"},
        {"Eve <eve@example.org>", "not one address of the form local@domain"},
        {"<eve@example.org>", "not one address of the form local@domain"},
        {" eve@example.org", "not one address of the form local@domain"},
        {"eve", "not one address of the form local@domain"},
        {"eve@", "not one address of the form local@domain"},
        {"@example.org", "not one address of the form local@domain"},
        {"\"a\"b\"@example.org", "not one address of the form local@domain"},
    };
    // A quoted local part with a space and non-ASCII bytes pass; CR LF and DEL count as control
    // characters; a comma or semicolon means more than one address; a display name, angle
    // brackets, a leading space, an empty part or a stray quote refuse the form.
    for (const auto& [address, reason] : cases) {
        std::string why;
        EXPECT_EQ(mime::IsSingleMailbox(address, why), reason.empty()) << address;
        if (!reason.empty()) {
            EXPECT_EQ(why, reason) << address;
        }
    }
}

}  // namespace
