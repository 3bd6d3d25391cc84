#pragma once
#include <cstdint>

class CSmtprSession;
class CSmtprRequest;
class CSmtprReply;

namespace SmtpCommand {

// A command of the receiver. Objects carry no state besides the states in which they are
// permitted, and are shared by every session of every I/O thread: Execute changes only the
// session and the reply it is given.
class CSmtprCmd {
public:
    explicit CSmtprCmd(uint32_t permittedStates) : m_permittedStates(permittedStates) {}
    virtual ~CSmtprCmd() = default;
    CSmtprCmd(const CSmtprCmd&) = delete;
    CSmtprCmd& operator=(const CSmtprCmd&) = delete;

    // Changes the session and sets the reply; every path sets exactly one reply.
    virtual void Execute(CSmtprSession& session, CSmtprRequest& request,
                         CSmtprReply& reply) const = 0;

    uint32_t PermittedStates() const { return m_permittedStates; }
    bool IsPermitted(uint32_t state) const { return (state & m_permittedStates) != 0; }

private:
    uint32_t m_permittedStates;
};

}  // namespace SmtpCommand
