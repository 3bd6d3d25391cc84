#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mime {

// Longest local part or domain, in UTF-16 code units as the address fields count them.
constexpr size_t kMaxAddressPart = 64;
// Longest joined address "local@domain" that a recipient entry or a relay sender holds.
constexpr size_t kMaxJoinedAddress = 128;

// Number of UTF-16 code units of a UTF-8 text (wide text of this system is UTF-8): one per
// character, two for a character outside the Basic Multilingual Plane, and one for every
// byte that is not part of well-formed UTF-8. The one length rule of addresses.
size_t Utf16Length(std::string_view text);

// Takes the next token of text from pos on: separators (any run of them) are skipped; a
// token that begins with a double quote runs to the next double quote (or the end) and
// loses its quotes. False when only separators are left.
bool NextToken(std::string_view text, size_t& pos, std::string_view separators, std::string& token);

// Splits an address ("<local@domain>", "local@domain", "<local@domain> SIZE=10", a quoted
// local part) into its local part and domain: separators blank, "<", "@", ">"; each part
// 1 to 64 characters. Wide texts are UTF-8 here, so one form serves both the argument of
// MAIL and RCPT and the recipients of uploaded batches.
bool SplitAddress(std::string_view text, std::string& localPart, std::string& domain);

// "local@domain" when it has at most 128 characters; false (and empty) otherwise.
bool JoinAddress(const std::string& localPart, const std::string& domain, std::string& joined);

// Whether text written by an application as one envelope address is exactly one mailbox
// "local@domain" (the local part may be a quoted string) within the length rule of
// SplitAddress and JoinAddress: no control character, no second address, no display name
// or angle brackets, nothing around it. False with the reason otherwise.
bool IsSingleMailbox(std::string_view text, std::string& reason);

}  // namespace mime

namespace mime {

// Whether two envelope addresses reach the same mailbox as they will be delivered: the local
// part as given (only the receiving host may fold its case), the domain without regard to
// letter case.
bool SameMailbox(std::string_view a, std::string_view b);

}  // namespace mime
