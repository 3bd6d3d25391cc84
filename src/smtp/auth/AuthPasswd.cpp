#include "smtp/auth/AuthPasswd.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "config/ServiceSettings.h"
#include "smtp/protocol/SmtprSession.h"

namespace {

// Longest user name the configuration holds (AuthLoginId).
constexpr size_t kMaxLoginName = 64;

// A response has the form of a login name when it is printable text no longer than the
// login field. Anything else at the user-name prompt (a password sent out of step, binary
// bytes) is no name and is never written to a log.
bool HasLoginNameForm(const std::string& user) {
    if (user.empty() || user.size() > kMaxLoginName) return false;
    for (unsigned char c : user)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

}  // namespace

bool CAuthPasswd::GetPassword(const char* user, char* out, size_t outSize) {
    if (!user) user = "";
    SmtpSettings settings = m_settings.Smtp();
    if (m_session) {
        // The name goes into the AUTH log lines: only in the form of a login name, and never
        // when it is the configured password itself (sent at the wrong prompt).
        const bool loggable =
            HasLoginNameForm(user) && !(!settings.authLoginPwd.empty() &&
                                        ServerAuth::SecretsEqual(user, settings.authLoginPwd));
        m_session->authUser = loggable ? std::string(user) : std::string(kHiddenUser);
    }
    if (!out || outSize < 2) {
        OPENSSL_cleanse(settings.authLoginPwd.data(), settings.authLoginPwd.size());
        return false;
    }
    out[0] = out[1] = '\0';
    // An empty configured login admits nobody, also not an empty user name.
    const bool known =
        !settings.authLoginId.empty() && ServerAuth::SecretsEqual(user, settings.authLoginId);
    bool result = false;
    if (known) {
        const std::string& password = settings.authLoginPwd;
        if (password.size() + 2 <= outSize) {
            std::memcpy(out, password.data(), password.size());
            out[password.size()] = '\0';
            out[password.size() + 1] = '\0';
        }
        result = true;
    }
    OPENSSL_cleanse(settings.authLoginPwd.data(), settings.authLoginPwd.size());
    return result;
}
