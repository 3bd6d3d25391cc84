#include "securepdf/SecurePdfMail.h"

#include <algorithm>

#include "metrics/ServiceMetrics.h"
#include "platform/DurableFile.h"
#include "platform/ExclusiveFile.h"

namespace {
std::mutex g_instanceLock;
CSecurePdfMail* g_instance = nullptr;

void PublishPending(size_t count) {
    CServiceMetrics::Instance().pdfJobsPending.Set(static_cast<int64_t>(count));
}
}  // namespace

CSecurePdfMail* CSecurePdfMail::GetInstance() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (!g_instance) g_instance = new CSecurePdfMail();
    return g_instance;
}

void CSecurePdfMail::DestroyInstance() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    delete g_instance;
    g_instance = nullptr;
    PublishPending(0);
}

void CSecurePdfMail::AddJob(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    m_pending.push_back(path);
    PublishPending(m_pending.size());
}

size_t CSecurePdfMail::PickUpFolder(const std::string& folder) {
    // A job whose upload was cut off never got its name.
    for (const std::string& name : platform::ListFilesEndingWith(folder, kPartialSuffix))
        platform::RemoveFile(folder + "/" + name);
    std::vector<std::string> names = platform::ListFilesEndingWith(folder, kJobSuffix);
    std::sort(names.begin(), names.end());
    size_t added = 0;
    std::lock_guard<std::mutex> lock(m_pendingLock);
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        if (std::find(m_pending.begin(), m_pending.end(), path) != m_pending.end()) continue;
        m_pending.push_back(path);
        ++added;
    }
    PublishPending(m_pending.size());
    return added;
}

std::vector<std::string> CSecurePdfMail::TakePending(size_t maxCount) {
    std::vector<std::string> taken;
    std::lock_guard<std::mutex> lock(m_pendingLock);
    while (!m_pending.empty() && taken.size() < maxCount) {
        taken.push_back(std::move(m_pending.front()));
        m_pending.pop_front();
    }
    PublishPending(m_pending.size());
    return taken;
}

size_t CSecurePdfMail::PendingCount() const {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    return m_pending.size();
}
