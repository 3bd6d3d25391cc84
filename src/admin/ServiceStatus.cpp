/*
 * Prints a service's status for the admin tool from several sources. The pid lock file in the
 * program folder tells whether a service runs and where it listens, and the SMTP rows give the
 * configured address. The database gives the running senders, the nodes, the queue by campaign and
 * the last events. PrintNodes matches each recently seen node to its queue rows and then lists the
 * leftover rows of nodes not seen within a day. The return value depends on the pid lock alone.
 */
#include "admin/ServiceStatus.h"

#include <map>

#include "admin/AdminCommands.h"
#include "admin/QueueReport.h"
#include "config/ServiceFolders.h"
#include "db/DbAccess.h"
#include "db/DbOperatorQueries.h"
#include "db/DbSettings.h"
#include "db/NodeRegistry.h"
#include "log/EventLog.h"
#include "platform/ExclusiveFile.h"
#include "platform/PidLock.h"

namespace {

std::map<std::string, std::string> SmtpRows(CDbAccess& db) {
    std::map<std::string, std::string> settings;
    if (RecordsetPtr rows = db.SmtpConfigSelectAll())
        for (; !rows->IsEOF(); rows->MoveNext())
            settings[rows->GetString("s_attr_name")] = rows->GetString("s_attr_value");
    return settings;
}

// Every node seen within a day, and every node whose queue rows wait: rows of a node that is
// gone for good are sent by nobody until its stores run again (docs/scale-out.md).
void PrintNodes(CDbAccess& db, std::ostream& out) {
    // Without the node registry's schema the nodes section is left out entirely.
    if (!noderegistry::SchemaReady(db)) return;
    constexpr int64_t kDay = 86400;
    const std::vector<noderegistry::NodeRow> nodes = noderegistry::NodesSeenWithin(db, kDay);
    std::map<std::string, int64_t> rows;
    // Copied into a map so that each node printed below can be removed, leaving only the rows of
    // nodes not seen within a day for the second loop.
    for (const auto& [node, count] : noderegistry::QueueRowsByNode(db)) rows[node] = count;
    out << "nodes:\n";
    for (const noderegistry::NodeRow& node : nodes) {
        // rows[node.node] reads 0 for a node without queue rows; the entry this creates is erased
        // right after.
        out << "  " << node.node << (node.node == db.Target().node ? " (this node)" : "") << ": "
            << (node.live ? "live" : "gone") << ", seen " << node.secondsAgo << " s ago, "
            << noderegistry::OffsetText(node.utcOffsetMinutes) << ", pid " << node.pid << " on "
            << node.host << ", " << rows[node.node] << " queue rows\n";
        rows.erase(node.node);
    }
    for (const auto& [node, count] : rows)
        out << "  " << (node.empty() ? "(no node)" : node) << ": not seen for a day or more, "
            << count << " queue rows\n";
}

}  // namespace

bool CServiceStatus::PrintStatus(CDbAccess& db, const Sources& sources, std::ostream& out) {
    const auto holder = platform::CPidLock::Holder(sources.programFolder + "/" + kPidFileName);
    out << "service:         "
        << (holder ? "running (pid " + std::to_string(holder->pid) + ")"
                   : std::string("not running"))
        << " on " << sources.settingsPath << "\n";
    std::map<std::string, std::string> smtp = SmtpRows(db);
    const std::string configured =
        (smtp["ServerIP"].empty() ? "0.0.0.0" : smtp["ServerIP"]) + ":" + smtp["ServerPort"];
    std::string listening = holder ? holder->details : std::string();
    if (listening.rfind("listening on ", 0) == 0) listening = listening.substr(13);
    while (!listening.empty() && listening.back() == '\n') listening.pop_back();
    out << "listens on:      " << (listening.empty() ? "-" : listening);
    if (!listening.empty() && listening != configured)
        out << " (the settings say " << configured << ": restart the service to move it)";
    else if (listening.empty())
        out << " (the settings say " << configured << ")";
    out << "\n";
    out << "program folder:  " << sources.programFolder << "\n";
    out << "command event:   " << sources.commandEvent << "\n";
    // A zero from FileExists is taken as the sender program being present.
    const bool senderPresent = platform::FileExists(sources.senderProgram) == 0;
    out << "sender program:  " << sources.senderProgram
        << (senderPresent ? "" : " (missing: queued mail is not sent; see \"Sender Program\")")
        << "\n";
    out << "senders running: " << dbops::RunningSenders(db) << "\n";
    PrintNodes(db, out);

    const double now = platform::ToOleDate(platform::NowLocal());
    // No age cut-offs here: the parts are only summed for the total and then listed one by one.
    const std::vector<dbops::QueueShape> shape = dbops::QueueShapeByCampaign(db, {});
    int64_t total = 0;
    for (const auto& part : shape) total += part.rows;
    out << "queue:           " << total << " rows\n";
    for (const auto& part : shape)
        out << "  campaign " << part.cno << " " << (part.campaignId.empty() ? "-" : part.campaignId)
            << ": " << part.rows << " rows, " << part.bytes << " bytes, oldest queued "
            << (part.oldest > 0 ? CQueueReport::FormatAge(now - part.oldest) + " ago" : "-")
            << "\n";

    out << "last events:\n";
    for (const auto& event : dbops::LastEvents(db, kLastEvents)) {
        out << "  " << admin::FormatOleDate(event.time) << "  " << event.category << "  "
            << event.type << "  " << event.description;
        const std::string english = EventTextInEnglish(event.description);
        if (!english.empty()) out << "  [" << english << "]";
        out << "\n";
    }
    return holder.has_value();
}
