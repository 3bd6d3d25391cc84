#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CDbAccess;

// A row of the submission table as an application writes it: the service composes, queues
// and deletes it. Empty text and absent values are stored as NULL.
struct SendMessageRow {
    std::string campaignId;  // GUID text or empty
    std::string messageId;
    std::string fromName, fromAddr, toName, toAddr;
    std::string subject, htmlBody, textBody, charset;
    std::optional<double> schedule;  // OLE automation date, local time
    struct Attachment {
        std::string name;
        std::optional<std::string> data;
    };
    Attachment attachments[2];
    std::string addHeaders[2];
};

// Deletes a submitted row inside the transaction that queues its message. Throws CDbError
// when no row was deleted: a receiver sharing the database queued it meanwhile, and the
// transaction must roll back so that the row is not queued twice.
void DeleteQueuedSendMessage(CDbAccess& db, int64_t no);

// Inserts count copies of the row in one transaction of the open connection and returns their
// sm_no in order. Throws CDbError; nothing is inserted then.
std::vector<int64_t> InsertSendMessages(CDbAccess& db, const SendMessageRow& row, int count);
