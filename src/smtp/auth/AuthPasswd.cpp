#include "smtp/auth/AuthPasswd.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "config/AppConfig.h"
#include "platform/InvalidParameter.h"
#include "smtp/protocol/SmtprSession.h"

namespace {

// The user name as the log lines show it: control bytes would let a client write lines
// of its own into the activity log.
std::string ForLogLine(const char* user) {
    std::string text(user);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

}  // namespace

bool CAuthPasswd::GetPassword(const char* user, char* out, size_t outSize) {
    if (!user) user = "";
    if (m_session) platform::BoundedAssign(m_session->authUser, ForLogLine(user), kMaxAuthUser);
    if (!out || outSize < 2) return false;
    out[0] = out[1] = '\0';
    SmtpSettings settings = CAppConfig::GetInstance()->GetSmtpSettings();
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
