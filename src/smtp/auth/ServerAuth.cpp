/*
 * Implements the LOGIN and CRAM-MD5 server mechanisms. Start writes the first challenge and sets
 * m_step. Step decodes the base64 response and fetches the user's acceptable passwords through
 * LookUpPasswords. It then compares every entry without stopping early and wipes each copy with
 * OPENSSL_cleanse. CreateServerAuth picks the mechanism by name, gated by the authType bits.
 */
#include "smtp/auth/ServerAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "smtp/auth/Base64.h"

namespace ServerAuth {

namespace {

constexpr size_t kPasswordListSize = 1024;
constexpr char kUsernamePrompt[] = "VXNlcm5hbWU6";  // "Username:"
constexpr char kPasswordPrompt[] = "UGFzc3dvcmQ6";  // "Password:"

// Decodes a response into text that ends at its first NUL byte.
bool DecodeResponse(const char* response, std::string& text) {
    const size_t length = std::strlen(response);
    // Decoding never yields more bytes than characters, so the response's length is enough room,
    // including the NUL that Base64Decode reserves. An empty response gives a zero-size buffer,
    // which Base64Decode refuses.
    std::vector<unsigned char> buffer(length);
    if (!Base64Decode(response, length, buffer.data(), buffer.size())) return false;
    // Assigning from a char pointer stops at the first NUL byte, so anything after an embedded NUL
    // is dropped.
    text.assign(reinterpret_cast<const char*>(buffer.data()));
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return true;
}

// Splits a password list (NUL-terminated entries, ended by an empty one) into entries.
std::vector<std::string> ReadPasswordList(const char* list, size_t size) {
    std::vector<std::string> entries;
    size_t i = 0;
    // Parsing stops at an empty entry or at the buffer's end. strnlen bounds a last entry that has
    // no terminator.
    while (i < size && list[i] != '\0') {
        const size_t length = strnlen(list + i, size - i);
        entries.emplace_back(list + i, length);
        i += length + 1;
    }
    return entries;
}

// The acceptable passwords of a user: 0 and the list, or the error of the lookup.
int LookUpPasswords(CServerAuthPasswd* source, const std::string& user,
                    std::vector<std::string>& passwords) {
    if (!source) return kAuthUnknownUser;
    // The buffer is zero-filled, so a source that reports a known user but writes nothing yields
    // an empty list, and kAuthNoPassword results.
    std::vector<char> list(kPasswordListSize, '\0');
    const bool known = source->GetPassword(user.c_str(), list.data(), list.size());
    passwords = ReadPasswordList(list.data(), list.size());
    OPENSSL_cleanse(list.data(), list.size());
    // The list is parsed and wiped before the result is checked, so the buffer is cleansed on both
    // paths.
    if (!known) return kAuthUnknownUser;
    if (passwords.empty()) return kAuthNoPassword;
    return 0;
}

void Cleanse(std::vector<std::string>& secrets) {
    for (auto& s : secrets) OPENSSL_cleanse(s.data(), s.size());
}

bool Sha256(const std::string& text, unsigned char digest[32]) {
    unsigned int size = 0;
    return EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) == 1 &&
           size == 32;
}

bool WriteText(const char* text, char* out, size_t outSize) {
    const size_t length = std::strlen(text);
    if (!out || outSize <= length) return false;
    std::memcpy(out, text, length + 1);
    return true;
}

}  // namespace

CServerAuth::~CServerAuth() { OPENSSL_cleanse(m_password.data(), m_password.size()); }

bool SecretsEqual(const std::string& a, const std::string& b) {
    unsigned char da[32], db[32];
    // Comparing fixed 32-byte digests hides the secrets' lengths. If hashing fails, the secrets
    // count as unequal.
    if (!Sha256(a, da) || !Sha256(b, db)) return false;
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

int CServerAuthLogin::Start(char* out, size_t outSize) {
    // 13 is the 12-character prompt plus its NUL, so the WriteText below cannot fail. Step's
    // outSize <= 12 check is the same bound.
    if (outSize < 13) return kAuthBufferTooSmall;
    m_step = 1;
    WriteText(kUsernamePrompt, out, outSize);
    return 0;
}

int CServerAuthLogin::Step(const char* response, char* out, size_t outSize, bool& complete) {
    complete = false;
    if (!response || !*response) return kAuthBadResponse;
    std::string decoded;
    if (!DecodeResponse(response, decoded)) return kAuthBadResponse;
    if (m_step == 1) {
        // No lookup happens at this step. An unknown user name is reported only after the password
        // arrives.
        m_userName = decoded;
        if (outSize <= 12) return kAuthBufferTooSmall;
        m_step = 2;
        WriteText(kPasswordPrompt, out, outSize);
        return 0;
    }
    if (m_step != 2) return kAuthBadStep;
    // The previous password is wiped before it is overwritten.
    OPENSSL_cleanse(m_password.data(), m_password.size());
    m_password = decoded;
    OPENSSL_cleanse(decoded.data(), decoded.size());
    std::vector<std::string> passwords;
    if (int error = LookUpPasswords(m_passwordSource, m_userName, passwords)) return error;
    // Every entry is compared, in constant time, so the timing tells nothing.
    bool matched = false;
    // |= keeps evaluating every entry, so the number of comparisons does not depend on which entry
    // matches.
    for (const std::string& entry : passwords) matched |= SecretsEqual(m_password, entry);
    Cleanse(passwords);
    if (!matched) return kAuthWrongPassword;
    complete = true;
    return 0;
}

int CServerAuthCramMd5::Start(char* out, size_t outSize) {
    if (m_challenge.empty()) {
        uint32_t random = 0;
        RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
        std::string host = m_greeting;
        // The host is the greeting's first word, or the whole greeting when it has no space.
        host = host.substr(0, host.find(' '));
        if (host.empty()) host = "localhost";
        // The challenge is made only once, so a repeated Start sends the same text that Step later
        // checks the HMAC against.
        m_challenge = "<" + std::to_string(random) + "." +
                      std::to_string(static_cast<long long>(std::time(nullptr))) + "@" + host + ">";
    }
    size_t encoded = 0;
    if (!Base64Encode(reinterpret_cast<const unsigned char*>(m_challenge.data()),
                      m_challenge.size(), out, outSize, &encoded) ||
        outSize <= encoded)
        return kAuthBufferTooSmall;
    m_step = 1;
    return 0;
}

int CServerAuthCramMd5::Step(const char* response, char* out, size_t outSize, bool& complete) {
    (void)out;
    (void)outSize;
    complete = false;
    if (m_step != 1) return kAuthBadStep;
    if (!response || !*response) return kAuthBadResponse;
    std::string decoded;
    if (!DecodeResponse(response, decoded)) return kAuthBadResponse;
    // "user digest": the user name may hold blanks, the digest is the last word.
    const size_t space = decoded.rfind(' ');
    // space == 0 would leave an empty user name.
    if (space == std::string::npos || space == 0) return kAuthBadResponse;
    m_userName = decoded.substr(0, space);
    std::string digest = decoded.substr(space + 1);
    if (digest.size() != 2 * 16) return kAuthBadResponse;
    // Uppercase hex is folded to lowercase to match the "%02x" output below.
    for (char& c : digest)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    std::vector<std::string> passwords;
    if (int error = LookUpPasswords(m_passwordSource, m_userName, passwords)) return error;
    bool matched = false;
    for (const std::string& secret : passwords) {
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int macLength = 0;
        if (!HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()),
                  reinterpret_cast<const unsigned char*>(m_challenge.data()), m_challenge.size(),
                  mac, &macLength) ||
            macLength != 16)
            continue;
        char hex[33];
        for (unsigned i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", mac[i]);
        matched |= CRYPTO_memcmp(hex, digest.data(), 32) == 0;
        OPENSSL_cleanse(mac, sizeof mac);
    }
    Cleanse(passwords);
    // Only a response that reaches the lookup ends the exchange; a further Step then gets
    // kAuthBadStep. Responses refused earlier, for form or an unknown user, leave m_step at 1.
    m_step = 2;
    if (!matched) return kAuthWrongPassword;
    complete = true;
    return 0;
}

std::unique_ptr<CServerAuth> CreateServerAuth(const std::string& name,
                                              CServerAuthPasswd* passwordSource, int authType,
                                              const std::string& greeting) {
    // The bits are tested separately: authType 6 enables both mechanisms, while 0 or an unknown
    // name gives nullptr.
    if (strcasecmp(name.c_str(), "LOGIN") == 0 && (authType & 2))
        return std::make_unique<CServerAuthLogin>(passwordSource);
    if (strcasecmp(name.c_str(), "CRAM-MD5") == 0 && (authType & 4))
        return std::make_unique<CServerAuthCramMd5>(passwordSource, greeting);
    return nullptr;
}

}  // namespace ServerAuth
