/*
 * Carries out delete, hold, release and retry on selected queue rows. The options become a
 * queuecontrol selection, and the matching rows are counted first. More than one matched row needs
 * --yes, or a confirmation at a terminal, before queuecontrol::Apply runs. The result goes to out
 * and to an event row under the ADMIN source; a refusal goes to err and returns false.
 */
#include "admin/QueueActions.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "admin/CampaignHeaderAdmin.h"
#include "admin/ToolCommand.h"
#include "db/DbAccess.h"
#include "log/EventLog.h"
#include "platform/LocalTime.h"

namespace admin {

namespace {

// The source of the event rows the admin tool writes: the service writes "SMTPR", the
// sender "SNDR".
constexpr const char* kEventSourceAdmin = "ADMIN";

// A campaign is resolved to an existing number, so an unknown one throws before anything is
// counted. A leading '@' is stripped from the domain, so "@example.org" selects by "example.org".
queuecontrol::Selection SelectionOf(CDbAccess& db, const QueueActionOptions& options) {
    queuecontrol::Selection selection;
    if (options.campaign) selection.cno = ExistingCampaignNumber(db, *options.campaign);
    selection.msgId = options.msgId;
    selection.recipient = options.recipient;
    selection.domain = options.domain;
    selection.node = options.node;
    if (selection.domain && !selection.domain->empty() && selection.domain->front() == '@')
        selection.domain->erase(0, 1);
    return selection;
}

const char* Verb(queuecontrol::Action action) {
    switch (action) {
        case queuecontrol::Action::Delete:
            return "deleted";
        case queuecontrol::Action::Hold:
            return "held";
        case queuecontrol::Action::Release:
            return "released";
        case queuecontrol::Action::Retry:
            return "made due now";
    }
    // Reached only for a value outside the enum.
    return "";
}

// Singular only for exactly one: "1 row", "0 rows", "2 rows".
std::string Rows(int64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

// Only y, Y, yes and YES confirm; end of input or any other answer declines.
bool Confirmed(Confirmation& confirmation, const std::string& question) {
    confirmation.prompt << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(confirmation.in, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

}  // namespace

// Joins the given criteria in a fixed order, such as "campaign 7, domain @example.org", as the
// user typed them and passed through OneLine. The result is empty when no criterion is given.
std::string DescribeSelection(const QueueActionOptions& options) {
    std::string text;
    auto add = [&text](const char* what, const std::optional<std::string>& value) {
        if (!value) return;
        if (!text.empty()) text += ", ";
        text += std::string(what) + " " + OneLine(*value);
    };
    add("message", options.msgId);
    add("campaign", options.campaign);
    add("recipient", options.recipient);
    add("domain", options.domain);
    add("node", options.node);
    return text;
}

bool RunQueueAction(CDbAccess& db, queuecontrol::Action action, const QueueActionOptions& options,
                    Confirmation confirmation, std::ostream& out, std::ostream& err) {
    const queuecontrol::Selection selection = SelectionOf(db, options);
    const std::string name = queuecontrol::ActionName(action);
    const std::string what = DescribeSelection(options);
    const queuecontrol::Counts counts = queuecontrol::Count(db, action, selection);
    const std::string inFlight =
        counts.inFlight > 0
            ? "; " + Rows(counts.inFlight) + " in flight (claimed by a running sender) left alone"
            : std::string();
    // One matched row, or none, runs without asking.
    if (counts.matched > 1 && !options.yes) {
        const std::string question =
            name + " " + Rows(counts.matched) + " of the queue (" + what + ")?";
        // Without a terminal the question could not be answered, so the action is refused rather
        // than assumed.
        if (!confirmation.terminal) {
            err << "kova-admin: " << name << " would change " << Rows(counts.matched) << " ("
                << what << "); there is no terminal to confirm it: run it again with --yes\n";
            return false;
        }
        if (!Confirmed(confirmation, question)) {
            err << "kova-admin: " << name << ": nothing changed\n";
            return false;
        }
    }
    // Apply is skipped when nothing matched. Rows in flight are not changed, which the message
    // below states.
    const int64_t changed =
        counts.matched == 0
            ? 0
            : queuecontrol::Apply(db, action, selection, platform::ToOleDate(platform::NowLocal()));
    out << Rows(changed) << " " << Verb(action) << " (" << what << ")" << inFlight << ".\n";
    // The event row tells the front end and later readers who changed the queue and how.
    WriteEventLog(db, kEventSourceAdmin, "Queue", kEventTypeInformation,
                  "kova-admin " + name + ": " + Rows(changed) + " " + Verb(action) + " (" + what +
                      ")" + inFlight);
    return true;
}

}  // namespace admin
