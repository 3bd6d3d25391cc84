/*
 * Checks the top-most DKIM-Signature of a message. It reads the field's tags and recomputes the
 * body hash with CDkimSigner::BodyHash under the signature's canonicalisation. It then rebuilds
 * the signed header data from the h= list and the signature field with its b= value emptied, and
 * verifies b= against a key made by PublicKeyFromRecord. Header splitting and canonical forms come
 * from the dkim functions; tags, base64 and field names are handled by the local helpers below.
 * Verification stops at the first failing check and leaves that reason in error.
 */
#include "dkim/DkimVerifier.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <map>
#include <vector>

#include "dkim/DkimCanon.h"
#include "dkim/DkimSigner.h"

namespace dkim {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string WithoutBlanks(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') out += c;
    return out;
}

// Decodes base64 that has no blanks; returns empty when the length is not a multiple of 4 or
// OpenSSL rejects the text. A final group ending in "==" is reported as 3 bytes and trimmed to 1
// by the loop below.
std::string Base64Decode(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0 || text.size() % 4 != 0) return {};
    size_t size = static_cast<size_t>(length);
    // EVP_DecodeBlock counts the padding as bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
    out.resize(size);
    return out;
}

// Splits a tag list at each ';' into name and value. Names lose their blanks but values keep them,
// so callers strip them. An entry without '=' is dropped, and a repeated name keeps its last
// value.
std::map<std::string, std::string> Tags(std::string_view value) {
    std::map<std::string, std::string> tags;
    size_t start = 0;
    while (start < value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string_view::npos) end = value.size();
        std::string_view one = value.substr(start, end - start);
        const size_t equals = one.find('=');
        if (equals != std::string_view::npos)
            tags[WithoutBlanks(one.substr(0, equals))] = std::string(one.substr(equals + 1));
        start = end + 1;
    }
    return tags;
}

// The lowercased name before the first colon, blanks removed; a field with no colon yields its
// whole text.
std::string FieldName(std::string_view field) {
    return Lower(WithoutBlanks(field.substr(0, field.find(':'))));
}

// The signature field with its b= value taken out, as it was signed.
std::string WithoutSignatureValue(std::string_view field) {
    std::string out(field);
    size_t at = 0;
    for (;;) {
        at = out.find("b", at);
        if (at == std::string::npos) return out;
        // b= as a tag of its own: after the colon or a semicolon and blanks.
        size_t before = at;
        while (before > 0 &&
               std::string_view(" \t\r\n").find(out[before - 1]) != std::string_view::npos)
            --before;
        size_t after = at + 1;
        while (after < out.size() && (out[after] == ' ' || out[after] == '\t')) ++after;
        // Example: in "...; bh=X; b=Y Z; d=e" the "b" of "bh" fails the '=' test and the later "b"
        // passes. "Y Z" is erased up to, not including, the next ';', which leaves "b=; d=e". With
        // no ';' after it, the value is erased to the field's end.
        if (before > 0 && (out[before - 1] == ';' || out[before - 1] == ':') &&
            after < out.size() && out[after] == '=') {
            const size_t end = out.find(';', after);
            out.erase(after + 1, end == std::string::npos ? std::string::npos : end - after - 1);
            return out;
        }
        ++at;
    }
}

}  // namespace

// Decodes p= with its blanks removed. For ed25519 the bytes are taken as the raw public key,
// otherwise as a DER SubjectPublicKeyInfo. Empty or undecodable base64 and an unreadable key give
// nullptr; a key that is returned is freed by EVP_PKEY_free.
std::shared_ptr<evp_pkey_st> PublicKeyFromRecord(const std::string& p, bool ed25519) {
    const std::string der = Base64Decode(WithoutBlanks(p));
    if (der.empty()) return nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* raw = ed25519
                        ? EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes, der.size())
                        : d2i_PUBKEY(nullptr, &bytes, static_cast<long>(der.size()));
    if (!raw) return nullptr;
    return {raw, EVP_PKEY_free};
}

bool Verify(std::string_view message, evp_pkey_st* publicKey, std::string& error) {
    const size_t bodyOffset = BodyOffset(message);
    const std::vector<std::string_view> fields = HeaderFields(message.substr(0, bodyOffset));
    std::string_view signatureField;
    // Only the first DKIM-Signature from the top is checked; any later one is ignored.
    for (std::string_view field : fields)
        if (FieldName(field) == "dkim-signature") {
            signatureField = field;
            break;
        }
    if (signatureField.empty()) {
        error = "the message has no DKIM-Signature";
        return false;
    }
    auto tags = Tags(signatureField.substr(signatureField.find(':') + 1));
    const std::string algorithm = WithoutBlanks(tags["a"]);
    if (algorithm != "rsa-sha256" && algorithm != "ed25519-sha256") {
        error = "unknown algorithm \"" + algorithm + "\"";
        return false;
    }
    Canonicalization canon;
    std::string c = WithoutBlanks(tags["c"]);
    // An absent c= means simple/simple, and a lone header form takes simple for the body, so
    // "relaxed" becomes "relaxed/simple".
    if (c.empty()) c = "simple/simple";
    if (c.find('/') == std::string::npos) c += "/simple";
    if (!ParseCanonicalization(c, canon)) {
        error = "unknown canonicalisation \"" + c + "\"";
        return false;
    }
    // The signer exists only for BodyHash and is given an empty signed-header list.
    CDkimSigner signer(CDkimSigner::Options{canon, {}});
    if (signer.BodyHash(message.substr(bodyOffset)) != WithoutBlanks(tags["bh"])) {
        error = "the body hash does not match";
        return false;
    }
    // The signed fields, each name's taken from the bottom up; names with none left add
    // nothing.
    std::map<std::string, std::vector<std::string_view>> byName;
    // The signature field is left out by its address in the message, so another field with the
    // same text is still available for h=.
    for (std::string_view field : fields)
        if (field.data() != signatureField.data()) byName[FieldName(field)].push_back(field);
    std::string data;
    const std::string h = WithoutBlanks(tags["h"]);
    size_t start = 0;
    // Each name takes the lowest field of that name still unused. Example: with two From fields
    // and h=from:from, the first name takes the lower From and the second the upper; a third
    // "from" would add nothing.
    while (start <= h.size()) {
        size_t end = h.find(':', start);
        if (end == std::string::npos) end = h.size();
        auto& left = byName[Lower(h.substr(start, end - start))];
        if (!left.empty()) {
            data += CanonHeader(left.back(), canon.header);
            left.pop_back();
        }
        start = end + 1;
    }
    std::string self = CanonHeader(WithoutSignatureValue(signatureField), canon.header);
    // The signature field is hashed without the CRLF that ends its canonical form.
    self.resize(self.size() - 2);
    data += self;
    // For ed25519-sha256 the data is first hashed with SHA-256 and the key verifies that digest.
    // For rsa-sha256 the data goes in whole and EVP_DigestVerify hashes it with SHA-256.
    const bool rsa = algorithm == "rsa-sha256";
    std::string input = data;
    if (!rsa) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
        input.assign(reinterpret_cast<const char*>(digest), length);
    }
    // An unreadable b= decodes to empty and then fails verification like a wrong signature.
    const std::string signature = Base64Decode(WithoutBlanks(tags["b"]));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // OpenSSL's one-shot EdDSA verification needs a null digest, hence nullptr for ed25519.
    if (!ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, rsa ? EVP_sha256() : nullptr, nullptr,
                             publicKey) != 1 ||
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                         input.size()) != 1) {
        error = "the signature does not verify";
        return false;
    }
    return true;
}

}  // namespace dkim
