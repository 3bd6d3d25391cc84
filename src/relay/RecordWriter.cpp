/*
 * A writer thread takes added messages in order and writes each record outside the lock. At each
 * end-of-chunk marker it flushes the chunk and queues it for TakeChunk. One condition variable
 * signals both new items and finished chunks.
 */
#include "relay/RecordWriter.h"

#include <utility>

CRecordWriter::CRecordWriter(CMessageStore& store, bool syncStore)
    : m_store(store), m_syncStore(syncStore), m_thread([this] { Run(); }) {}

CRecordWriter::~CRecordWriter() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void CRecordWriter::Add(CMailRelay* message, int64_t tag) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_waiting.push_back({message, tag});
    }
    m_changed.notify_all();
}

void CRecordWriter::EndChunk() { Add(nullptr, 0); }

void CRecordWriter::TakeChunk(StoredBatch& written, std::vector<int64_t>& tags) {
    std::unique_lock<std::mutex> guard(m_lock);
    // The same condition variable also wakes Run for new items, hence the predicate.
    m_changed.wait(guard, [this] { return !m_done.empty(); });
    written = std::move(m_done.front().written);
    tags = std::move(m_done.front().tags);
    m_done.pop_front();
}

void CRecordWriter::Finish(Chunk& chunk) {
    // The records reach the disk before the rows of the chunk point at them.
    if (m_syncStore && !SyncRecords(m_store, chunk.written)) chunk.tags.clear();
}

void CRecordWriter::Run() {
    Chunk chunk;
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return m_stop || !m_waiting.empty(); });
        // Once m_stop is set, the loop still works through every waiting item before it returns.
        if (m_waiting.empty()) return;  // stopping with nothing in hand
        const Item item = m_waiting.front();
        m_waiting.pop_front();
        // Compression and flushing run unlocked, so Add and TakeChunk are not blocked meanwhile.
        guard.unlock();
        if (item.message) {
            const StoredBatch one = WriteRecords(m_store, {item.message});
            if (!one.messages.empty()) {
                if (chunk.written.messages.empty()) chunk.written.writeStarted = one.writeStarted;
                chunk.written.messages.push_back(one.messages.front());
                chunk.written.locators.push_back(one.locators.front());
                chunk.tags.push_back(item.tag);
            }
        } else {
            Finish(chunk);
        }
        guard.lock();
        if (!item.message) {
            m_done.push_back(std::move(chunk));
            chunk = Chunk();
            m_changed.notify_all();
        }
    }
}
