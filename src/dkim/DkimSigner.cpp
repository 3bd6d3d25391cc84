/*
 * Signs a message by prepending a DKIM-Signature header field. Sign splits the message at
 * BodyOffset, hashes the canonicalised body into bh=, and calls SignatureHeader. SignatureHeader
 * picks the fields named in the options, bottom-most first, and canonicalises them into the signed
 * data. It writes the tags with CFieldWriter, appends the canonical form of the field itself with
 * an empty b= value, signs the whole through SignData, and folds the base64 signature into b=.
 * HeaderFields and FromDomain are also public helpers for splitting a header into fields and
 * reading the From address's domain.
 */
#include "dkim/DkimSigner.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include "dkim/DkimBase64.h"

namespace dkim {

size_t BodyOffset(std::string_view message) {
    // A message starting with CRLF has an empty header, so its body begins at offset 2.
    if (message.starts_with("\r\n")) return 2;
    const size_t end = message.find("\r\n\r\n");
    // Without an empty line the whole message counts as header and the body is empty. Otherwise
    // the offset falls after CRLFCRLF, so the header slice still ends with that CRLFCRLF.
    return end == std::string_view::npos ? message.size() : end + 4;
}

std::vector<std::string_view> HeaderFields(std::string_view header) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    // Example: "A: 1\r\n 2\r\nB: 3\r\n\r\n" yields "A: 1\r\n 2" and "B: 3"; the final empty line
    // yields nothing.
    while (start < header.size()) {
        size_t end = start;
        // A field goes on over every line that begins with a blank.
        for (;;) {
            end = header.find("\r\n", end);
            if (end == std::string_view::npos) {
                end = header.size();
                break;
            }
            // The bounds test means a CRLF at the very end of the slice can never count as
            // folding.
            if (end + 2 < header.size() && (header[end + 2] == ' ' || header[end + 2] == '\t')) {
                end += 2;
                continue;
            }
            break;
        }
        // end == start happens on the empty line that closes the header, and that line is not a
        // field.
        if (end > start) fields.push_back(header.substr(start, end - start));
        start = end + 2;
    }
    return fields;
}

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string FieldName(std::string_view field) {
    const size_t colon = field.find(':');
    std::string_view name = field.substr(0, colon == std::string_view::npos ? 0 : colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return Lower(name);
}

}  // namespace

std::string FromDomain(std::string_view header) {
    std::string_view from;
    for (std::string_view field : HeaderFields(header))
        if (FieldName(field) == "from") from = field.substr(field.find(':') + 1);
    if (from.empty()) return {};
    // The address is in angle brackets when a display name comes with it.
    const size_t open = from.rfind('<');
    if (open != std::string_view::npos) {
        const size_t close = from.find('>', open);
        from = from.substr(open + 1, close == std::string_view::npos ? close : close - open - 1);
    }
    const size_t at = from.rfind('@');
    if (at == std::string_view::npos) return {};
    std::string domain;
    // The domain ends at the first blank, line break, '>', '(', ',' or ';' and is lowercased,
    // giving "example.com" here.
    for (char c : from.substr(at + 1)) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '(' || c == ',' ||
            c == ';')
            break;
        domain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return domain;
}

}  // namespace dkim

namespace {

using dkim::Canon;

std::string Sha256(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Appends words to the field, breaking the line before a word that would take it past 76
// columns; the break is folding whitespace, which both canonicalisations keep or squeeze
// the same way on both sides.
class CFieldWriter {
public:
    // The column starts at the prefix's length, 15 for "DKIM-Signature:".
    explicit CFieldWriter(std::string start) : m_text(std::move(start)), m_column(m_text.size()) {}
    void Word(std::string_view word, bool spaceBefore = true) {
        // A word that would pass column 76 goes onto a new line that starts with a tab, counted as
        // column 1. A writer already at column 1 never breaks again, so an overlong word just runs
        // on.
        if (m_column + word.size() + 1 > 76 && m_column > 1) {
            m_text += "\r\n\t";
            m_column = 1;
        } else if (spaceBefore) {
            m_text += ' ';
            ++m_column;
        }
        m_text += word;
        m_column += word.size();
    }
    // A long value broken into pieces that each fit on a line of their own.
    void Chunked(std::string_view value) {
        while (!value.empty()) {
            // room is what is left up to column 76. With fewer than 8 columns left a new line
            // starts first: at column 70 room is 6, so a break comes, then up to 75 characters go
            // on the new line.
            const size_t room = m_column < 76 ? 76 - m_column : 0;
            if (room < 8) {
                m_text += "\r\n\t";
                m_column = 1;
                continue;
            }
            const size_t take = std::min(room, value.size());
            m_text.append(value.substr(0, take));
            m_column += take;
            value.remove_prefix(take);
        }
    }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
    size_t m_column;
};

bool SignData(const dkim::Key& key, const std::string& data, std::string& signature,
              std::string& error) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 signs the SHA-256 of the header data (its own hashing is internal); RSA signs
    // with SHA-256 as the digest.
    const bool rsa = key.algorithm == dkim::Algorithm::RsaSha256;
    // The Ed25519 path hashes the data itself and passes no digest to EVP_DigestSignInit; the RSA
    // path hands the raw data to OpenSSL with SHA-256 as the digest.
    const std::string input = rsa ? data : Sha256(data);
    size_t length = 0;
    // The first EVP_DigestSign, with a null buffer, only reports the largest signature size; the
    // second one writes it.
    if (!ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, rsa ? EVP_sha256() : nullptr, nullptr,
                           key.privateKey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        error = "the signature cannot be made with the key of " + key.selector + "._domainkey." +
                key.domain;
        return false;
    }
    std::string raw(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(raw.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        error = "the signature cannot be made with the key of " + key.selector + "._domainkey." +
                key.domain;
        return false;
    }
    // length is updated to the bytes actually written, which can be less than the size first
    // reported.
    raw.resize(length);
    signature = dkim::Base64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    return true;
}

}  // namespace

std::vector<std::string> CDkimSigner::DefaultSignedHeaders() {
    // From is listed twice, so h= carries one From entry more than the message has From fields.
    return {"From",
            "From",
            "To",
            "Cc",
            "Subject",
            "Date",
            "Message-ID",
            "MIME-Version",
            "Content-Type",
            "Content-Transfer-Encoding",
            "List-Unsubscribe",
            "List-Unsubscribe-Post",
            "Feedback-ID",
            "Reply-To"};
}

std::string CDkimSigner::BodyHash(std::string_view body) const {
    const std::string digest = Sha256(dkim::CanonBody(body, m_options.canon.body));
    return dkim::Base64(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

bool CDkimSigner::SignatureHeader(std::string_view header, const dkim::Key& key,
                                  const std::string& bodyHash, int64_t timestamp,
                                  std::string& field, std::string& error) const {
    const std::vector<std::string_view> fields = dkim::HeaderFields(header);
    // The fields of each name, the last one first: a verifier takes them from the bottom up.
    std::map<std::string, std::vector<std::string_view>> byName;
    // Walking the fields in reverse puts each name's bottom-most field first in its list.
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
        const std::string name = dkim::FieldName(*it);
        if (!name.empty()) byName[name].push_back(*it);
    }
    std::map<std::string, int> listed;
    // listed counts how often each name appears in the options, ignoring case. Each repeat beyond
    // the first adds one more h= entry after the fields found.
    for (const std::string& name : m_options.signedHeaders) ++listed[dkim::Lower(name)];

    std::vector<std::string> names;  // h=, in order
    std::string data;                // what is signed
    std::map<std::string, bool> done;
    // Each name is handled once, at its first place in the list. Example: From listed twice
    // against one From field gives h= entries "From:From" but only one canonical From in data. A
    // name the message lacks adds nothing, extra entries included.
    for (const std::string& name : m_options.signedHeaders) {
        const std::string lower = dkim::Lower(name);
        if (done[lower]) continue;
        done[lower] = true;
        const auto present = byName.find(lower);
        if (present == byName.end()) continue;
        for (std::string_view one : present->second) {
            names.push_back(name);
            data += dkim::CanonHeader(one, m_options.canon.header);
        }
        // The extra entries match no field and add nothing to the data.
        for (int extra = 1; extra < listed[lower]; ++extra) names.push_back(name);
    }
    // Fails only when no listed name occurs in the message at all.
    if (names.empty()) {
        error = "the message has none of the headers to sign";
        return false;
    }

    // The tags go in a fixed order, with b= last, and b= stays empty until the signature is known.
    CFieldWriter writer("DKIM-Signature:");
    writer.Word("v=1;");
    writer.Word(std::string("a=") + dkim::AlgorithmName(key.algorithm) + ";");
    writer.Word("c=" + dkim::CanonicalizationName(m_options.canon) + ";");
    writer.Word("d=" + key.domain + ";");
    writer.Word("s=" + key.selector + ";");
    writer.Word("t=" + std::to_string(timestamp) + ";");
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string word =
            (i == 0 ? "h=" : "") + names[i] + (i + 1 < names.size() ? ":" : ";");
        // Only the first name gets a space before it and the "h=" prefix; the last one ends the
        // tag with ';'.
        writer.Word(word, i == 0);
    }
    writer.Word("bh=" + bodyHash + ";");
    writer.Word("b=");
    // Copied before Chunked adds the signature, so this is the field exactly as it stands with an
    // empty b=.
    const std::string unsigned_ = writer.Text();
    // The signature header joins the data as it stands with an empty b= and no CRLF.
    std::string canonSelf = dkim::CanonHeader(unsigned_, m_options.canon.header);
    // Drops the CRLF that CanonHeader adds, because the signature field is the last thing signed
    // and has no CRLF.
    canonSelf.resize(canonSelf.size() - 2);
    data += canonSelf;
    std::string signature;
    if (!SignData(key, data, signature, error)) return false;
    // The signature follows "b=" directly, folded across lines as Chunked decides.
    writer.Chunked(signature);
    field = writer.Text() + "\r\n";
    return true;
}

bool CDkimSigner::Sign(std::string& message, const dkim::Key& key, int64_t timestamp,
                       std::string& error) const {
    // The body hash is computed first and passed in, so SignatureHeader needs only the header
    // slice.
    const size_t body = dkim::BodyOffset(message);
    std::string field;
    if (!SignatureHeader(std::string_view(message).substr(0, body), key,
                         BodyHash(std::string_view(message).substr(body)), timestamp, field, error))
        return false;
    // The message changes only here, after signing has succeeded; the new field becomes the first
    // line of the header.
    message.insert(0, field);
    return true;
}
