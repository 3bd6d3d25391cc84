#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "dkim/DkimKeyTable.h"
#include "dkim/DkimSettings.h"
#include "dkim/DkimSigner.h"
#include "sender/OutgoingStep.h"

// The body hashes of the stored messages last signed, by their place in the store: the
// recipients of one message share its record, so its body is hashed once for all of them.
// Bounded, and safe to use from every delivery thread.
class CBodyHashCache {
public:
    explicit CBodyHashCache(size_t capacity = 1024) : m_capacity(capacity) {}
    // The hash kept for the record when its body has that size; empty otherwise.
    std::string Find(int64_t position, size_t bodySize) const;
    void Keep(int64_t position, size_t bodySize, std::string hash);

private:
    struct Entry {
        size_t bodySize;
        std::string hash;
    };
    size_t m_capacity;
    mutable std::mutex m_mutex;
    std::unordered_map<int64_t, Entry> m_entries;
    std::list<int64_t> m_order;  // oldest first
};

// The last step before a message goes out: signs it with the key of its From domain (or
// the fallback domain's). A message whose domain has no key goes out unsigned; the first
// such message of each domain is reported.
class CDkimStep : public IOutgoingStep {
public:
    using Report = std::function<void(const std::string& text)>;
    using Clock = std::function<int64_t()>;  // seconds since 1970, for t=

    CDkimStep(std::shared_ptr<const CDkimKeyTable> keys, DkimSettings settings, Report report,
              Clock clock = nullptr);

    bool Apply(const DueQueueRow& row, OutgoingMessage& message, std::string& error) override;

    // Messages that went out unsigned for want of a key.
    int64_t Unsigned() const;

private:
    const dkim::Key* KeyFor(const std::string& domain);

    std::shared_ptr<const CDkimKeyTable> m_keys;
    DkimSettings m_settings;
    CDkimSigner m_signer;
    Report m_report;
    Clock m_clock;
    CBodyHashCache m_bodyHashes;
    mutable std::mutex m_unsignedMutex;
    std::set<std::string> m_unsignedDomains;
    int64_t m_unsigned = 0;
};
