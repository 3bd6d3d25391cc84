#pragma once
#include <cstdint>

// Session state flags. The state is a set of these flags, except after QUIT, when it is
// exactly Quit (8): the connection tests for that value to close after the reply.
namespace SmtprState {
constexpr uint32_t Connected = 0x001;
constexpr uint32_t Greeted = 0x002;
constexpr uint32_t Quit = 0x008;
constexpr uint32_t AuthInProgress = 0x010;
constexpr uint32_t Authorized = 0x020;
constexpr uint32_t MailGiven = 0x040;
constexpr uint32_t RcptGiven = 0x080;
constexpr uint32_t DataTransfer = 0x100;
constexpr uint32_t XdataTransfer = 0x200;
constexpr uint32_t PdataTransfer = 0x400;
}  // namespace SmtprState
