#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/DkimCanon.h"
#include "dkim/DkimKey.h"

// Builds the DKIM-Signature header of a message. The body hash is computed on its own so
// that a message sent to many recipients has its body hashed once; the header part, which
// may differ per recipient, is signed each time.
class CDkimSigner {
public:
    struct Options {
        dkim::Canonicalization canon;
        // The header names to sign, in order. Each present header is signed as many times as
        // it occurs; a name listed twice is signed once more than it occurs, so that a
        // header of that name added later breaks the signature (From is, by default).
        std::vector<std::string> signedHeaders = DefaultSignedHeaders();
    };

    static std::vector<std::string> DefaultSignedHeaders();

    explicit CDkimSigner(Options options) : m_options(std::move(options)) {}

    // The bh= value of the message's body under the body canonicalisation.
    std::string BodyHash(std::string_view body) const;
    // The whole DKIM-Signature header field, folded and ended by CRLF, to put in front of
    // the message's header. False with error set when the signature cannot be made.
    bool SignatureHeader(std::string_view header, const dkim::Key& key, const std::string& bodyHash,
                         int64_t timestamp, std::string& field, std::string& error) const;
    // Both at once: the message with its signature in front.
    bool Sign(std::string& message, const dkim::Key& key, int64_t timestamp,
              std::string& error) const;

    const Options& GetOptions() const { return m_options; }

private:
    Options m_options;
};

namespace dkim {

// Where the header ends: the offset of the body (after the empty line), or the message's
// size when there is no body.
size_t BodyOffset(std::string_view message);
// The header fields of the header part, each with its folding and without its final CRLF.
std::vector<std::string_view> HeaderFields(std::string_view header);
// The domain of the address in the last From header field; empty when there is none.
std::string FromDomain(std::string_view header);

}  // namespace dkim
