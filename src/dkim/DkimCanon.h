#pragma once
#include <string>
#include <string_view>

// The two canonicalisations of a DKIM signature, for header fields and for the body: what
// the signer hashes is what a verifier rebuilds from the message as it arrives.
namespace dkim {

enum class Canon { Simple, Relaxed };

struct Canonicalization {
    Canon header = Canon::Relaxed;
    Canon body = Canon::Relaxed;
};

// "relaxed/relaxed", "simple/simple", "relaxed/simple", "simple/relaxed" (any letter case);
// false for anything else.
bool ParseCanonicalization(std::string_view text, Canonicalization& out);
// The c= tag's value: "relaxed/relaxed", ...
std::string CanonicalizationName(Canonicalization canon);

// One header field as it stands in the message (its name, the colon, the value with any
// folding, without the CRLF that ends it), canonicalised and ended by CRLF.
std::string CanonHeader(std::string_view field, Canon canon);

// The body (everything after the empty line that ends the header), canonicalised. Lines
// end with CRLF; the trailing empty lines go. An empty body is CRLF under simple and empty
// under relaxed.
std::string CanonBody(std::string_view body, Canon canon);

}  // namespace dkim
