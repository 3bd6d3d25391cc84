#pragma once
#include <string>
#include <vector>

#include "db/SenderQueue.h"

// Results of messages already handed to the smart host whose commit failed: kept on disk
// (the campaign's "results.pending") until they are committed, by this sender's next try or
// by the next sender of the campaign before it claims any row. Their rows are therefore
// never sent again. Committing a result twice is harmless (senderqueue::CommitResults).
class CResultJournal {
public:
    static constexpr const char* kFileName = "results.pending";

    explicit CResultJournal(std::string path) : m_path(std::move(path)) {}

    // Adds results (a result for a row already kept replaces it), durably; 0 or errno.
    int Keep(const std::vector<SendAttemptResult>& results);
    // Drops the results of these rows once they are committed; 0 or errno.
    int Forget(const std::vector<SendAttemptResult>& results);
    // The kept results, oldest first (none when there is no file); 0 or errno.
    int Load(std::vector<SendAttemptResult>& results) const;
    const std::string& Path() const { return m_path; }

    // One result as one line of the file, and back; false for a line that is not one.
    static std::string Format(const SendAttemptResult& result);
    static bool Parse(const std::string& line, SendAttemptResult& result);

private:
    int Save(const std::vector<SendAttemptResult>& results);

    std::string m_path;
};
