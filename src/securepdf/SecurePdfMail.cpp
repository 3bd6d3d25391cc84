#include "securepdf/SecurePdfMail.h"

#include <algorithm>
#include <cerrno>

#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "db/DbAccess.h"
#include "log/ServiceLogs.h"
#include "metrics/ServiceMetrics.h"
#include "mime/charset/Charset.h"
#include "mime/compose/MimeBufferOutput.h"
#include "mime/compose/MimeComposer.h"
#include "platform/DurableFile.h"
#include "platform/ExclusiveFile.h"
#include "platform/Guid.h"
#include "relay/CampaignCache.h"
#include "relay/MailRelay.h"
#include "relay/MessageStore.h"
#include "relay/QueueBatch.h"
#include "relay/RelayLogContexts.h"
#include "securepdf/PdatReader.h"
#include "securepdf/SecurePdfCompose.h"

namespace {

constexpr size_t kFirstMessageCapacity = 65536;
constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

// The job file's name without folder and extension: every intermediate file is named after
// it, so the files of two jobs never meet.
std::string JobStem(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    const std::string suffix = CSecurePdfMail::kJobSuffix;
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return name;
}

// An HTML file as the converter reads it: UTF-8 with its byte order mark, text and a
// terminating zero byte. False when it could not be written.
bool WriteHtmlFile(const std::string& path, const std::string& html) {
    platform::RemoveFile(path);
    return platform::CreateNewFile(path, kUtf8Bom + html + std::string(1, '\0'), 0600) == 0;
}

std::vector<std::string> EnvelopeRecipients(const CSecurePdfJob& job) {
    std::vector<std::string> recipients;
    for (const auto* list : {&job.to, &job.cc, &job.bcc})
        for (const CPdatAddress& item : *list) recipients.push_back(item.address);
    return recipients;
}

void LogRefused(CLogFile& activity, int result) {
    if (result == CMailRelay::kUnknownCampaign)
        activity.Write(LogSource::kRuntime, LogCode::kSecurePdf, "%s\r\n",
                       "Failed to add into the queue(INVALIDCAMPAIGNID).");
    else if (result == CMailRelay::kWrongCampaignType)
        activity.Write(LogSource::kRuntime, LogCode::kSecurePdf, "%s\r\n",
                       "Failed to add into the queue(INVALIDCAMPAIGNTYPE).");
    else
        activity.Write(LogSource::kRuntime, LogCode::kSecurePdf,
                       "Failed to add into the queue(%d).\r\n", result);
}

void PublishPending(size_t count) {
    CServiceMetrics::Instance().pdfJobsPending.Set(static_cast<int64_t>(count));
}
}  // namespace

CSecurePdfMail::Options CSecurePdfMail::Options::For(const CServiceFolders& folders,
                                                     const CDbTarget& connString) {
    Options options;
    options.folder = folders.securePdf;
    options.connString = connString;
    options.campaignsFolder = folders.campaign;
    options.programFolder = folders.program;
    return options;
}

int CSecurePdfMail::WorkerCount(unsigned processors) {
    const long long twice = 2LL * processors;
    return static_cast<int>(std::clamp<long long>(twice, kMinWorkers, kMaxWorkers));
}

CSecurePdfMail::CSecurePdfMail(Options options, CServiceLogs& logs,
                               const CServiceSettings& settings, CCampaignCache& campaigns)
    : m_options(std::move(options)),
      m_logs(logs),
      m_settings(settings),
      m_campaigns(campaigns),
      m_workerCount(m_options.workerCount > 0 ? m_options.workerCount
                                              : WorkerCount(std::thread::hardware_concurrency())) {
    if (m_options.programs) m_programs = *m_options.programs;
    if (!m_options.folder.empty()) PickUpFolder(m_options.folder);
    if (!m_options.startWorkers) return;
    for (int i = 0; i < m_workerCount; ++i) m_workers.emplace_back([this] { RunWorker(); });
}

CSecurePdfMail::~CSecurePdfMail() {
    Shutdown();
    // Nothing waits here any more; the jobs' files wait in their folder for the next start.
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

void CSecurePdfMail::DispatchPending() {
    RetryJobFileRemovals();
    const int limit = 2 * m_workerCount;
    if (m_stopping || m_inFlight.load() > limit) return;
    for (std::string& path : TakePending(static_cast<size_t>(limit) + 1)) {
        ++m_inFlight;
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            m_queue.emplace_back(std::move(path));
        }
        m_queueChanged.notify_one();
    }
}

void CSecurePdfMail::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (m_stopping.exchange(true) && m_workers.empty()) return;
        // Jobs handed over but not started stay in their folder for the next start.
        m_inFlight -= static_cast<int>(m_queue.size());
        m_queue.clear();
        for (size_t i = 0; i < m_workers.size(); ++i) m_queue.emplace_back(std::nullopt);
    }
    m_queueChanged.notify_all();
    for (std::thread& worker : m_workers) worker.join();
    m_workers.clear();
}

std::optional<std::string> CSecurePdfMail::NextJob() {
    std::unique_lock<std::mutex> lock(m_queueLock);
    m_queueChanged.wait(lock, [this] { return !m_queue.empty(); });
    std::optional<std::string> job = std::move(m_queue.front());
    m_queue.pop_front();
    return job;
}

void CSecurePdfMail::RunWorker() {
    CDbAccess db(m_options.connString);
    while (std::optional<std::string> path = NextJob()) {
        RunJob(*path, db);
        --m_inFlight;
    }
}

void CSecurePdfMail::RunJob(const std::string& path, CDbAccess& db) {
    CSecurePdfJob job;
    job.path = path;
    std::string first;
    const Outcome outcome = ProcessJob(job, first);
    // A job cut off by the stop, and one of whose copies could not be stored, is done
    // again from its file (at the next pass or the next start).
    bool keepFile = outcome == Outcome::kInterrupted;
    if (outcome == Outcome::kComposed) keepFile = !RelayCopies(job, first, db);
    RemoveDocumentFiles(job);
    // Copies that could not be stored now are tried again at a later pass.
    if (keepFile && outcome == Outcome::kComposed && !m_stopping) AddJob(path);
    if (!keepFile) {
        RemoveJobFile(path);
        ++m_finishedJobs;
    }
}

void CSecurePdfMail::RemoveJobFile(const std::string& path) {
    const int error = platform::RemoveFile(path);
    if (error == 0 || error == ENOENT) return;
    // Left in the folder, the file would be taken for a new job at the next start.
    m_logs.SysErr().WriteSysError("CSecurePdfMail::RemoveJob", error);
    std::lock_guard<std::mutex> lock(m_unremovedLock);
    if (std::find(m_unremoved.begin(), m_unremoved.end(), path) == m_unremoved.end())
        m_unremoved.push_back(path);
}

void CSecurePdfMail::RetryJobFileRemovals() {
    std::lock_guard<std::mutex> lock(m_unremovedLock);
    m_unremoved.erase(std::remove_if(m_unremoved.begin(), m_unremoved.end(),
                                     [](const std::string& path) {
                                         const int error = platform::RemoveFile(path);
                                         return error == 0 || error == ENOENT;
                                     }),
                      m_unremoved.end());
}

CSecurePdfMail::Outcome CSecurePdfMail::ProcessJob(CSecurePdfJob& job, std::string& first) {
    // A job is mailed from its whole file or not at all.
    const PdatReadResult read = ParsePDAT(job, m_logs, m_settings.Smtp().maxMessageSize);
    if (!read.Whole()) {
        LogDropped(job, read.reason);
        return Outcome::kDropped;
    }
    // Nobody to mail: the documents are not worth the converter's time.
    if (job.to.empty() && job.cc.empty() && job.bcc.empty()) {
        LogDropped(job, "no recipients");
        return Outcome::kDropped;
    }
    if (const std::string refused = RefusedHeader(job); !refused.empty()) {
        LogDropped(job, "the header '" + refused + "' is not allowed in a job");
        return Outcome::kDropped;
    }
    if (job.id.empty()) {
        const std::string braced = platform::NewBracedGuid();
        job.id = braced.substr(1, braced.size() - 2);
    }
    CPdfConverter converter(m_logs, Programs(), m_options.folder, &m_stopping,
                            &m_converterNanoseconds);
    std::string failure;
    const bool converted = ConvertDocuments(job, converter, failure);
    if (m_stopping) return Outcome::kInterrupted;
    if (!converted) {
        // Never mailed without a document, nor with one lacking the encryption it asked for.
        LogDropped(job, failure);
        return Outcome::kDropped;
    }
    std::string error;
    if (!Compose(job, job.id, first, error)) {
        LogDropped(job, "the message cannot be composed: " + error);
        return Outcome::kDropped;
    }
    return Outcome::kComposed;
}

std::string CSecurePdfMail::RefusedHeader(const CSecurePdfJob& job) {
    // Besides the headers that make the message's structure, the service's own identity
    // headers: a job's copy of them would contradict the ones written for each copy.
    for (const auto& [name, value] : job.headers) {
        const std::u16string wide = mime::WideFromUtf8(name);
        if (IsRefusedExtraHeader(wide)) return name;
        for (std::u16string_view own : {u"Message-ID", u"X-KOVA-MsgID", u"X-KOVA-Campaign"})
            if (mime::EqualIgnoringAsciiCase(wide, own)) return name;
    }
    return {};
}

bool CSecurePdfMail::Compose(const CSecurePdfJob& job, const std::string& messageId,
                             std::string& data, std::string& error) {
    CMimeBufferOutput output(kFirstMessageCapacity);
    if (!ComposeSecurePdfMessage(job, messageId, m_options.folder, output, error)) return false;
    data.assign(output.Data(), output.Length());
    return true;
}

bool CSecurePdfMail::ConvertDocuments(CSecurePdfJob& job, CPdfConverter& converter,
                                      std::string& failure) {
    const std::string base = JobStem(job.path);
    for (size_t n = 0; n < job.documents.size() && !m_stopping; ++n) {
        CPdfDocument& document = job.documents[n];
        const std::string stem = base + "_pdf_" + std::to_string(n + 1);
        std::string coverFile;
        bool written = true;
        if (!document.coverHtml.empty()) {
            coverFile = stem + "_cover.htm";
            written = WriteHtmlFile(PathOf(coverFile), document.coverHtml);
        }
        std::vector<std::string> pageFiles;
        for (const std::string& page : document.pageHtml) {
            if (page.empty() || !written) continue;
            pageFiles.push_back(stem + "_toc_" + std::to_string(pageFiles.size() + 1) + ".htm");
            written = WriteHtmlFile(PathOf(pageFiles.back()), page);
        }
        PdfResult result = PdfResult::kDone;
        if (written && !pageFiles.empty()) {
            document.pdfName = stem + ".pdf";
            result = converter.RunWkhtmltopdf(document, coverFile, pageFiles);
        }
        if (!coverFile.empty()) platform::RemoveFile(PathOf(coverFile));
        for (const std::string& name : pageFiles) platform::RemoveFile(PathOf(name));
        // The first document that fails ends the job: the rest is not worth the time.
        if (!written)
            failure = "the pages of document " + std::to_string(n + 1) +
                      " cannot be written to the work folder";
        else if (result != PdfResult::kDone)
            failure = DocumentFailure(result, n, document.fileName);
        if (!failure.empty()) return false;
    }
    return true;
}

std::string CSecurePdfMail::DocumentFailure(PdfResult result, size_t index,
                                            const std::string& fileName) {
    const std::string which = "document " + std::to_string(index + 1) + " ('" + fileName + "')";
    switch (result) {
        case PdfResult::kNotEncrypted:
            return "the PDF of " + which + " could not be encrypted";
        case PdfResult::kJobTimeOut:
            return "the job's time ran out while " + which + " was converted";
        case PdfResult::kStopped:
            return "the service stops";
        default:
            return "the conversion of " + which + " failed";
    }
}

bool CSecurePdfMail::RelayCopies(const CSecurePdfJob& job, const std::string& first,
                                 CDbAccess& db) {
    const std::vector<std::string> recipients = EnvelopeRecipients(job);
    CMessageStore store(m_logs, m_options.campaignsFolder, relaylog::kWriteMessage,
                        QueueReferencedEnd(db.Target()), m_options.storesRecreated);
    size_t accepted = 0, stored = 0;
    for (size_t from = 0; from < recipients.size(); from += kCopiesPerBatch) {
        std::vector<std::unique_ptr<CMailRelay>> batch;
        for (size_t i = from; i < recipients.size() && i < from + kCopiesPerBatch; ++i) {
            // Every copy after the first is composed under a message identifier of its own,
            // which also reaches its tracking image inside the encoded bodies.
            std::string copy, error;
            if (i > 0 && !Compose(job, platform::NewBracedGuid(), copy, error)) {
                LogDropped(job, "a copy cannot be composed: " + error);
                continue;
            }
            const std::string& data = i == 0 ? first : copy;
            auto message = std::make_unique<CMailRelay>(m_logs);
            const int result = message->InitializeMessage({m_campaigns, &db}, job.fromAddress,
                                                          recipients[i], data.data(), data.size());
            // The job file's name is a new GUID: a copy keeps its key when the job is taken up
            // again, so the copies stored before an interruption are not queued twice.
            message->SetIntakeKey("pdat:" + JobStem(job.path) + ":" + std::to_string(i));
            if (result == CMailRelay::kReady)
                batch.push_back(std::move(message));
            else
                LogRefused(m_logs.Activity(), result);
        }
        if (batch.empty()) continue;
        std::vector<CMailRelay*> messages;
        for (auto& message : batch) messages.push_back(message.get());
        accepted += messages.size();
        stored += StoreAndQueue(m_logs, db, store, messages, m_options.syncStore);
    }
    m_storedMessages += stored;
    // Copies refused for good are logged and done with; one that could not be stored keeps
    // the job for another run, which queues only the copies that are still missing.
    return stored == accepted;
}

void CSecurePdfMail::RemoveDocumentFiles(const CSecurePdfJob& job) {
    for (const CPdfDocument& document : job.documents)
        for (const std::string* name : {&document.pdfName, &document.encryptedName})
            if (!name->empty()) platform::RemoveFile(PathOf(*name));
}

const PdfPrograms& CSecurePdfMail::Programs() {
    std::call_once(m_programsOnce, [this] {
        if (!m_options.programs)
            m_programs = PdfPrograms::FromSettings(m_settings, m_options.programFolder,
                                                   m_options.folder, &m_stopping);
    });
    return m_programs;
}

void CSecurePdfMail::LogDropped(const CSecurePdfJob& job, const std::string& reason) {
    m_logs.Activity().Write(LogSource::kRuntime, LogCode::kSecurePdf,
                            "Secure PDF job '%s' dropped: %s.\r\n", job.path.c_str(),
                            reason.c_str());
}
