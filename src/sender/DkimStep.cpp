/*
 * Signs each outgoing message with DKIM just before it leaves. Apply splits the stored content
 * into header and body, KeyFor picks the key by the From domain, and the body hash comes from a
 * bounded cache shared by all delivery threads before the signer builds the signature field, which
 * goes in front of the content. Messages left unsigned are counted under a mutex, and each domain
 * is reported once.
 */
#include "sender/DkimStep.h"

#include <chrono>

std::string CBodyHashCache::Find(int64_t position, size_t bodySize) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(position);
    // A record whose body size differs counts as a miss, so a hash is never reused for a body of
    // another length.
    if (it == m_entries.end() || it->second.bodySize != bodySize) return {};
    return it->second.hash;
}

void CBodyHashCache::Keep(int64_t position, size_t bodySize, std::string hash) {
    std::lock_guard lock(m_mutex);
    auto [it, added] = m_entries.insert_or_assign(position, Entry{bodySize, std::move(hash)});
    // A position already kept is replaced in place and keeps its place in m_order; Find does not
    // move entries, so the oldest kept entry is evicted first whether or not it was read.
    if (!added) return;
    m_order.push_back(position);
    if (m_order.size() > m_capacity) {
        m_entries.erase(m_order.front());
        m_order.pop_front();
    }
}

CDkimStep::CDkimStep(std::shared_ptr<const CDkimKeyTable> keys, DkimSettings settings,
                     Report report, Clock clock)
    : m_keys(std::move(keys)),
      m_settings(std::move(settings)),
      m_signer(m_settings.signer),
      m_report(std::move(report)),
      m_clock(std::move(clock)) {
    // Without a clock, t= is the current Unix time in seconds.
    if (!m_clock)
        m_clock = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
}

const dkim::Key* CDkimStep::KeyFor(const std::string& domain) {
    // A message without a From address has nothing a signature could vouch for: no key.
    if (const dkim::Key* key = domain.empty() ? nullptr : m_keys->Find(domain)) return key;
    // A non-empty domain without its own key takes the fallback domain's; an empty From domain
    // never does.
    if (!domain.empty() && !m_settings.fallbackDomain.empty())
        return m_keys->Find(m_settings.fallbackDomain);
    std::lock_guard lock(m_unsignedMutex);
    ++m_unsigned;
    // The set lets each domain, the empty one included, be reported once, while the count grows
    // with every unsigned message.
    if (m_unsignedDomains.insert(domain).second && m_report)
        m_report(domain.empty()
                     ? std::string("a message with no From domain goes out without a DKIM "
                                   "signature (not reported again)")
                     : "mail from " + domain +
                           " goes out without a DKIM signature: the key table has no key for "
                           "it (not reported again)");
    return nullptr;
}

bool CDkimStep::Apply(const DueQueueRow& row, OutgoingMessage& message, std::string& error) {
    const size_t bodyOffset = dkim::BodyOffset(message.content);
    const std::string_view header = std::string_view(message.content).substr(0, bodyOffset);
    const dkim::Key* key = KeyFor(dkim::FromDomain(header));
    if (!key) return true;
    const std::string_view body = std::string_view(message.content).substr(bodyOffset);
    std::string bodyHash = m_bodyHashes.Find(row.position, body.size());
    if (bodyHash.empty()) {
        bodyHash = m_signer.BodyHash(body);
        m_bodyHashes.Keep(row.position, body.size(), bodyHash);
    }
    std::string field;
    if (!m_signer.SignatureHeader(header, *key, bodyHash, m_clock(), field, error)) return false;
    // The header view was taken before this insert, so the signature covers the header as stored.
    message.content.insert(0, field);
    return true;
}

int64_t CDkimStep::Unsigned() const {
    std::lock_guard lock(m_unsignedMutex);
    return m_unsigned;
}
