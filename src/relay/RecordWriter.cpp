#include "relay/RecordWriter.h"

#include <utility>

CRecordWriter::CRecordWriter(CMessageStore& store) : m_store(store), m_thread([this] { Run(); }) {}

CRecordWriter::~CRecordWriter() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void CRecordWriter::Add(CMailRelay* message, int tag) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_waiting.push_back({message, tag});
    }
    m_changed.notify_all();
}

void CRecordWriter::Wait(StoredBatch& written, std::vector<int>& tags) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [this] { return m_waiting.empty() && !m_busy; });
    written = std::move(m_written);
    tags = std::move(m_tags);
    m_written = StoredBatch();
    m_tags.clear();
}

void CRecordWriter::Run() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return m_stop || !m_waiting.empty(); });
        if (m_waiting.empty()) return;  // stopping with nothing in hand
        const Item item = m_waiting.front();
        m_waiting.pop_front();
        m_busy = true;
        guard.unlock();
        const StoredBatch one = WriteRecords(m_store, {item.message});
        guard.lock();
        m_busy = false;
        if (!one.messages.empty()) {
            m_written.messages.push_back(one.messages.front());
            m_written.locators.push_back(one.locators.front());
            m_tags.push_back(item.tag);
        }
        m_changed.notify_all();
    }
}
