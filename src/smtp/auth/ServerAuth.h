#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ServerAuth {

// Where the expected passwords of a user come from.
class CServerAuthPasswd {
public:
    virtual ~CServerAuthPasswd() = default;
    // True when the user is known; out then holds the acceptable passwords, each
    // NUL-terminated, the list ended by an empty string.
    virtual bool GetPassword(const char* user, char* out, size_t outSize) = 0;
};

// Error numbers of Start and Step (0 is success).
enum AuthError : int {
    kAuthBadResponse = 1,  // empty or not base64 (or not of the mechanism's form)
    kAuthUnknownUser = 2,
    kAuthNoPassword = 3,  // the user has no acceptable password
    kAuthWrongPassword = 4,
    kAuthBufferTooSmall = 5,
    kAuthBadStep = 6,
};

// A server-side SASL mechanism: one exchange of challenges and responses.
class CServerAuth {
public:
    explicit CServerAuth(CServerAuthPasswd* passwordSource) : m_passwordSource(passwordSource) {}
    virtual ~CServerAuth();
    CServerAuth(const CServerAuth&) = delete;
    CServerAuth& operator=(const CServerAuth&) = delete;

    // Writes the first challenge (base64 text, NUL-terminated) into out.
    virtual int Start(char* out, size_t outSize) = 0;
    // Consumes one client response; writes the next challenge or sets complete.
    virtual int Step(const char* response, char* out, size_t outSize, bool& complete) = 0;

    const std::string& UserName() const { return m_userName; }
    uint32_t CurrentStep() const { return m_step; }

protected:
    std::string m_userName;
    std::string m_password;
    uint32_t m_step = 0;                  // 0 new, 1 user name asked, 2 password asked
    CServerAuthPasswd* m_passwordSource;  // not owned
};

// LOGIN: user name and password, each base64 in answer to a prompt.
class CServerAuthLogin : public CServerAuth {
public:
    using CServerAuth::CServerAuth;
    int Start(char* out, size_t outSize) override;
    int Step(const char* response, char* out, size_t outSize, bool& complete) override;
};

// CRAM-MD5 (RFC 2195): the client answers the challenge with its user name and the
// HMAC-MD5 of the challenge keyed with the shared secret (the configured password).
class CServerAuthCramMd5 : public CServerAuth {
public:
    // greeting: the receiver's greeting, whose first word names the host of the challenge.
    explicit CServerAuthCramMd5(CServerAuthPasswd* passwordSource, std::string greeting = {})
        : CServerAuth(passwordSource), m_greeting(std::move(greeting)) {}
    // The challenge is normally "<random.time@host>"; tests give their own.
    void SetChallenge(std::string challenge) { m_challenge = std::move(challenge); }
    int Start(char* out, size_t outSize) override;
    int Step(const char* response, char* out, size_t outSize, bool& complete) override;

private:
    std::string m_greeting;
    std::string m_challenge;
};

// The mechanism of the given name (any letter case) when authType enables it: LOGIN with
// bit 2, CRAM-MD5 with bit 4 (its challenge naming the host of greeting); none otherwise.
std::unique_ptr<CServerAuth> CreateServerAuth(const std::string& name,
                                              CServerAuthPasswd* passwordSource, int authType,
                                              const std::string& greeting);

// Equality of two secrets in time that depends on neither their contents nor where they
// differ (both are hashed first, so the length does not show either).
bool SecretsEqual(const std::string& a, const std::string& b);

}  // namespace ServerAuth
