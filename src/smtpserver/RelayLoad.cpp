#include "smtpserver/RelayLoad.h"

namespace SmtpServer {

RelayLoad CurrentRelayLoad() { return {}; }

}  // namespace SmtpServer
