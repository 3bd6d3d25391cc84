#pragma once
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "relay/QueueBatch.h"

class CMailRelay;
class CMessageStore;

// Compresses and appends the records of messages to their stores on a thread of its own, in
// the order they are handed in, while the thread that hands them in composes the next ones:
// composing and writing then share the machine's cores instead of taking turns. The store
// is used only by this thread until Wait returns. Messages whose record cannot be written
// are told so (see WriteRecords) and left out of what Wait returns.
class CRecordWriter {
public:
    explicit CRecordWriter(CMessageStore& store);
    // Writes the messages in hand, then ends the thread.
    ~CRecordWriter();
    CRecordWriter(const CRecordWriter&) = delete;
    CRecordWriter& operator=(const CRecordWriter&) = delete;

    // The message must outlive its write; tag travels with it (e.g. its row number).
    void Add(CMailRelay* message, int tag);
    // Waits until every message handed in is written, and hands over the written ones with
    // their tags, in order.
    void Wait(StoredBatch& written, std::vector<int>& tags);

private:
    struct Item {
        CMailRelay* message;
        int tag;
    };
    void Run();

    CMessageStore& m_store;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Item> m_waiting;
    bool m_busy = false;
    bool m_stop = false;
    StoredBatch m_written;
    std::vector<int> m_tags;
    std::thread m_thread;
};
