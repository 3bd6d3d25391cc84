/*
 * Prints a campaign's send log and a summary of its results by reply class. Print streams the
 * send-log rows as tab-separated lines. PrintSummary takes counts per class from the database, and
 * WriteSummary prints them in fixed-width columns, in the order Ordered gives, with a closing
 * total. Ordered uses Rank to put the known classes first, in the order of kClassOrder.
 */
#include "admin/SendLogList.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "admin/AdminCommands.h"
#include "smtpclient/ReplyClass.h"

namespace {

// The summary's order for the known classes; Rank returns a class's index in this list.
const char* const kClassOrder[] = {replyclass::kDelivered,     replyclass::kInvalidRecipient,
                                   replyclass::kMailboxFull,   replyclass::kMessageTooBig,
                                   replyclass::kBlocked,       replyclass::kPolicy,
                                   replyclass::kServerTrouble, replyclass::kConnection,
                                   replyclass::kDns,           replyclass::kTls,
                                   replyclass::kOther};

// Where a class goes in the summary: its place in the list, after it any other name, and
// rows without a class last.
size_t Rank(const std::string& replyClass) {
    // With the eleven names listed, known classes rank 0 to 10, any other name 11 and an empty
    // class 12, so rows without a class come last.
    if (replyClass.empty()) return std::size(kClassOrder) + 1;
    for (size_t i = 0; i < std::size(kClassOrder); ++i)
        if (replyClass == kClassOrder[i]) return i;
    return std::size(kClassOrder);
}

std::string Line(const std::string& name, int64_t delivered, int64_t failed, int64_t deferred) {
    char text[160];
    // Names longer than 18 characters are not cut; they widen only their own line.
    std::snprintf(text, sizeof(text), "%-18s %10lld %10lld %10lld\n", name.c_str(),
                  static_cast<long long>(delivered), static_cast<long long>(failed),
                  static_cast<long long>(deferred));
    return text;
}

}  // namespace

void CSendLogList::Print(CDbAccess& db, int cno, std::ostream& out) {
    RecordsetPtr rows = senderqueue::SendLogSelectAll(db, cno);
    // A null recordset prints nothing.
    for (; rows && !rows->IsEOF(); rows->MoveNext()) {
        std::string replyClass = admin::Field(*rows, "sl_class");
        out << admin::DateField(*rows, "sl_time") << '\t' << admin::Field(*rows, "sl_msgid") << '\t'
            << admin::Field(*rows, "sl_toaddr") << '\t' << admin::Field(*rows, "sl_result") << '\t'
            << admin::Field(*rows, "sl_desc") << '\t' << (replyClass.empty() ? "-" : replyClass)
            << '\n';
    }
}

std::vector<senderqueue::ClassCount> CSendLogList::Ordered(
    std::vector<senderqueue::ClassCount> counts) {
    std::sort(counts.begin(), counts.end(),
              [](const senderqueue::ClassCount& a, const senderqueue::ClassCount& b) {
                  const size_t rankA = Rank(a.replyClass), rankB = Rank(b.replyClass);
                  // Equal ranks fall back to the name, which orders the unknown classes
                  // alphabetically and keeps the comparison a strict weak ordering.
                  return rankA != rankB ? rankA < rankB : a.replyClass < b.replyClass;
              });
    return counts;
}

void CSendLogList::WriteSummary(const std::vector<senderqueue::ClassCount>& counts,
                                std::ostream& out) {
    char head[160];
    std::snprintf(head, sizeof(head), "%-18s %10s %10s %10s\n", "class", "delivered", "failed",
                  "deferred");
    out << head;
    int64_t delivered = 0, failed = 0, deferred = 0;
    // The totals add every class, unknown and classless ones included, in the order they print.
    for (const senderqueue::ClassCount& count : Ordered(counts)) {
        out << Line(count.replyClass.empty() ? "-" : count.replyClass, count.delivered,
                    count.failed, count.deferred);
        delivered += count.delivered;
        failed += count.failed;
        deferred += count.deferred;
    }
    out << Line("total", delivered, failed, deferred);
}

void CSendLogList::PrintSummary(CDbAccess& db, int cno, std::ostream& out) {
    WriteSummary(senderqueue::CountByClass(db, cno), out);
}
