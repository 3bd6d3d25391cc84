#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// The receiver's list of IPv4 entries: one address (zero octets match anything), an
// address with a mask, or an inclusive range. Up to 256 entries, kept in load order.
class CIpFilter {
public:
    static constexpr int kMaxEntries = 256;

    virtual ~CIpFilter() = default;

    void LoadList(std::string_view listText);
    void Clear();
    bool AddAddress(const std::string& address);
    bool AddMask(const std::string& address, const std::string& mask);
    bool AddRange(const std::string& lowest, const std::string& highest);
    bool IsListed(const std::string& address) const;
    int Count() const;

    // Empty when LoadList would take every entry of the text, else what is wrong with the
    // first entry it would skip: each entry is aADDRESS, bADDRESS,MASK or cLOWEST,HIGHEST,
    // entries are separated by ";", at most kMaxEntries.
    static std::string ListError(std::string_view listText);

    // inet_addr semantics: network byte order, INADDR_NONE for text that cannot be read.
    static uint32_t ParseAddress(const std::string& text);

private:
    enum Kind { kMask = 1, kRange = 2 };
    mutable std::mutex m_lock;
    int m_kinds[kMaxEntries] = {};
    uint32_t m_first[kMaxEntries] = {};
    uint32_t m_second[kMaxEntries] = {};
    int m_count = 0;
};

// Admission of a peer: allow-list mode admits exactly the listed peers, deny-list mode
// (Listen 0) exactly the others.
bool IsPeerAdmitted(const CIpFilter& filter, int listen, const std::string& peerAddress);
