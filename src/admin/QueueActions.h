#pragma once
#include <iosfwd>
#include <optional>
#include <string>

#include "db/QueueControl.h"

class CDbAccess;

// kova-admin delete, hold, release and retry: an action on the queue rows chosen by message,
// campaign, recipient or recipient domain, counted, confirmed when it touches more than one
// row, and noted in the event table.
namespace admin {

struct QueueActionOptions {
    std::optional<std::string> campaign = std::nullopt;  // a number or an identifier
    std::optional<std::string> msgId = std::nullopt;
    std::optional<std::string> recipient = std::nullopt;
    std::optional<std::string> domain = std::nullopt;
    std::optional<std::string> node = std::nullopt;
    bool yes = false;  // no question for more than one row
};

// Where the question for more than one row goes and its answer comes from; without a
// terminal there is nobody to ask and the action is refused unless --yes.
struct Confirmation {
    std::istream& in;
    std::ostream& prompt;
    bool terminal = false;
};

// Runs the action; false when it was refused or declined and said so on err. Prints what
// was done on out. Unknown campaigns are std::invalid_argument.
bool RunQueueAction(CDbAccess& db, queuecontrol::Action action, const QueueActionOptions& options,
                    Confirmation confirmation, std::ostream& out, std::ostream& err);

// "campaign 3, domain example.org": the selection as the output and the event row name it.
std::string DescribeSelection(const QueueActionOptions& options);

}  // namespace admin
