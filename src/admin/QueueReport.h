#pragma once
#include <optional>
#include <ostream>
#include <string>

class CDbAccess;

// The send queue as the admin tool shows it: the rows (tab-separated for scripts, with an
// optional header line and filters) and the queue's shape by campaign and age.
class CQueueReport {
public:
    struct Options {
        bool header = false;
        std::optional<std::string> campaign;  // a campaign number or identifier
        std::optional<std::string> recipient;
        std::optional<std::string> msgId;
    };
    // One line per matching row: cno, msgid, from, to, schedule, flag, position, length,
    // msgsize. An unknown campaign identifier is std::invalid_argument.
    static void PrintRows(CDbAccess& db, const Options& options, std::ostream& out);
    // Rows and bytes per campaign and age band (how long the rows have been queued), with
    // the age of each campaign's oldest row, and a total line.
    static void PrintSummary(CDbAccess& db, std::ostream& out);

    static constexpr const char* kBandNames[] = {"<1m", "1m-1h", "1h-1d", ">=1d"};
    // "3d 04:05:06" / "04:05:06" for an age in days.
    static std::string FormatAge(double days);
};
