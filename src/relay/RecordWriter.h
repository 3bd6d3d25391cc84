#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "relay/QueueBatch.h"

class CMailRelay;
class CMessageStore;

// Compresses, appends and flushes the records of messages to their stores on a thread of its
// own, in the order they are handed in, while the thread that hands them in composes the
// next messages and commits the rows of those written before: the work then shares the
// machine's cores instead of taking turns. Messages are handed in chunks; a chunk is done
// when its records are written and flushed. The store is used only by this thread while the
// writer lives. Messages whose record cannot be written or flushed are told so (see
// WriteRecords, SyncRecords) and left out of their chunk.
class CRecordWriter {
public:
    // syncStore false skips the flushes (benchmarks of the database side only).
    CRecordWriter(CMessageStore& store, bool syncStore);
    // Finishes the chunks in hand, then ends the thread.
    ~CRecordWriter();
    CRecordWriter(const CRecordWriter&) = delete;
    CRecordWriter& operator=(const CRecordWriter&) = delete;

    // The message must outlive its chunk; tag travels with it (e.g. its row number).
    void Add(CMailRelay* message, int64_t tag);
    // Ends the chunk of the messages added since the last one.
    void EndChunk();
    // Waits for the oldest chunk ended and not yet taken, and hands over its written
    // messages with their tags, in order.
    void TakeChunk(StoredBatch& written, std::vector<int64_t>& tags);

private:
    struct Item {
        CMailRelay* message;  // null: the chunk ends here
        int64_t tag;
    };
    struct Chunk {
        StoredBatch written;
        std::vector<int64_t> tags;
    };
    void Run();
    void Finish(Chunk& chunk);

    CMessageStore& m_store;
    const bool m_syncStore;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Item> m_waiting;
    std::deque<Chunk> m_done;
    bool m_stop = false;
    std::thread m_thread;
};
