#pragma once
#include "smtp/auth/ServerAuth.h"

class CServiceSettings;
class CSmtprSession;

// The receiver's credential source: the one account of the settings (AuthLoginId,
// AuthLoginPwd), read at each lookup so that a changed setting applies to the next exchange.
class CAuthPasswd : public ServerAuth::CServerAuthPasswd {
public:
    static constexpr size_t kMaxAuthUser = 128;
    // What the AUTH log lines show instead of a response that is no login name.
    static constexpr const char* kHiddenUser = "(not shown)";

    CAuthPasswd(CSmtprSession* session, const CServiceSettings& settings)
        : m_session(session), m_settings(settings) {}
    bool GetPassword(const char* user, char* out, size_t outSize) override;

private:
    CSmtprSession* m_session;  // not owned
    const CServiceSettings& m_settings;
};
