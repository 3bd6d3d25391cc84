#include "service/ServiceRoot.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/IntText.h"
#include "config/SettingNames.h"
#include "db/DbAccess.h"
#include "db/DbOperatorQueries.h"
#include "dkim/DkimSettings.h"
#include "log/DbWork.h"
#include "log/EventLog.h"
#include "metrics/ServiceMetrics.h"
#include "ops/MaintenanceThread.h"
#include "ops/SettingsReload.h"
#include "platform/InvalidParameter.h"
#include "relay/DbMailRelay.h"
#include "relay/MailRelay.h"
#include "relay/MailRelayQueue.h"
#include "relay/RelayWorker.h"
#include "relay/XdataFileList.h"
#include "securepdf/SecurePdfMail.h"
#include "service/DeliveryFiguresReader.h"
#include "service/ProgramEntry.h"
#include "service/ServiceStartup.h"
#include "smtp/auth/AuthBrake.h"
#include "smtp/commands/CommandList.h"
#include "smtp/protocol/SmtprCmdTable.h"
#include "smtp/protocol/SmtprContext.h"
#include "smtp/protocol/SmtprSession.h"
#include "smtpserver/AsioSmtprServer.h"
#include "smtpserver/MetricsHttpServer.h"

namespace {
// Schema version from which the database holds shared send-limit rows.
constexpr int kShareSendLimitVersion = 410;
}  // namespace

CServiceRoot::CServiceRoot(std::string settingsPath, bool createMissingSqlite)
    : m_settingsPath(std::move(settingsPath)),
      m_createMissingSqlite(createMissingSqlite),
      m_serviceMetrics(CServiceMetrics::Instance()),
      m_listening([this](const std::string& address, uint16_t port) {
          // The admin tool's status reads where the running service listens from here.
          m_pidLock.SetDetails("listening on " + address + ":" + std::to_string(port) + "\n");
      }) {
    platform::SetInvalidParameterHandler(&WriteCrtInvalidParameter, &m_logs);
}

CServiceRoot::~CServiceRoot() {
    Stop();
    platform::SetInvalidParameterHandler(nullptr);
}

bool CServiceRoot::Start(platform::CManualResetEvent& stopEvent) {
    if (!RunStartup() || !OpenServer()) return false;
    m_started = true;
    StartIntakes();
    StartWorkers(stopEvent);
    return true;
}

// Mail to a removed campaign, or under new settings, is looked up again.
std::function<void()> CServiceRoot::ForgetCampaigns() {
    CMailRelayQueue* queue = m_relayQueue.get();
    return [queue] { queue->ClearCampaignCache(); };
}

bool CServiceRoot::RunStartup() {
    CServiceStartup startup({m_logs, m_settings, m_folders, m_pidLock});
    startup.SetSettingsPath(m_settingsPath);
    startup.SetCreateMissingSqlite(m_createMissingSqlite);
    if (!startup.Init()) {
        m_logs.Activity().Write(LogSource::kService, LogCode::kStartUp, "%s\r\n",
                                "Fail to initialize the application. It's not work properly.");
        m_startError = startup.StartError();
        return false;
    }
    if (!LoadTls() || !CheckDkimKeys()) return false;
    m_relayQueue = std::make_unique<CMailRelayQueue>(m_logs, &m_serviceMetrics.health);
    m_reload = std::make_unique<CSettingsReload>(m_settings, m_listening, m_logs, ForgetCampaigns(),
                                                 [this] { ReloadTls(); });
    return true;
}

// A certificate that is configured but cannot be loaded stops the start, as a bad settings
// file or database does: running on without it would take passwords in the clear, or
// refuse every AUTH where TLS is required for it, while the operator believes TLS is on.
bool CServiceRoot::LoadTls() {
    const auto files =
        SmtpServer::TlsFiles::From([this](const char* name) { return m_settings.FileValue(name); });
    const std::string error = m_tls.Load(files);
    if (!error.empty()) {
        m_logs.SysErr().WriteText("CServiceRoot::LoadTls", error.c_str());
        m_logs.Activity().Write(LogSource::kService, LogCode::kStartUp,
                                "STARTTLS cannot be offered: %s.\r\n", error.c_str());
        m_startError = error + " (see \"" + settingname::kTlsCertificateFile + "\" and \"" +
                       settingname::kTlsKeyFile + "\")";
        return false;
    }
    LogTlsOffer("");
    return true;
}

bool CServiceRoot::CheckDkimKeys() {
    CSettingsFile file;
    std::string error;
    DkimSettings dkim;
    CDkimKeyTable keys;
    if (!file.Load(m_settings.SettingsPath()))
        error = file.Error();
    else if (dkim.Load(file, m_folders.program, error) && dkim.Enabled())
        dkim.LoadKeys(keys, error);
    if (error.empty()) return true;
    m_logs.SysErr().WriteText("CServiceRoot::CheckDkimKeys", error.c_str());
    m_logs.Activity().Write(LogSource::kService, LogCode::kStartUp,
                            "The sender could not sign: %s.\r\n", error.c_str());
    m_startError = error;
    return false;
}

void CServiceRoot::ReloadTls() {
    CSettingsFile file;
    std::string error;
    if (!file.Load(m_settings.SettingsPath())) {
        error = file.Error();
    } else {
        error = m_tls.Load(SmtpServer::TlsFiles::From(
            [&file](const char* name) { return file.Get(name).value_or(""); }));
    }
    if (error.empty()) {
        LogTlsOffer(" (reloaded)");
        return;
    }
    m_logs.SysErr().WriteText("CServiceRoot::ReloadTls", error.c_str());
    m_logs.Activity().Write(LogSource::kService, LogCode::kStartUp,
                            "TLS settings not reloaded, the certificate in use stays: %s.\r\n",
                            error.c_str());
}

void CServiceRoot::LogTlsOffer(const char* again) {
    const auto offer = m_tls.Current();
    if (offer->context)
        m_logs.Activity().Write(LogSource::kService, LogCode::kStartUp,
                                "STARTTLS offered with the certificate %s%s%s.\r\n",
                                offer->certificateFile.c_str(), again,
                                offer->requiredForAuth ? ", AUTH only under TLS" : "");
    else
        m_logs.Activity().Write(
            LogSource::kService, LogCode::kStartUp,
            "STARTTLS not offered: no certificate configured%s%s.\r\n", again,
            offer->requiredForAuth ? ", AUTH refused (TLS required for it)" : "");
}

// The port comes first: a service that cannot listen (a second one on the same port, say)
// ends before it touches the database's shared rows or the message stores.
bool CServiceRoot::OpenServer() {
    m_xdataFiles = std::make_unique<CXdataFileList>(m_logs, m_settings, m_relayQueue->Campaigns());
    m_xdataFiles->CountRefusalsIn(&m_serviceMetrics.xdataRecordsRefused);
    m_commands = std::make_unique<CSmtprCmdTable>(SmtpCommand::StandardCommands());
    const SmtpSettings smtp = m_settings.Smtp();
    SmtpServer::ServerParts parts{
        {m_logs, m_settings, *m_commands, *m_relayQueue},
        [this] { return std::make_unique<CSmtprSession>(*m_sessionContext); },
        m_listening,
        &m_tls};
    m_server = std::make_unique<SmtpServer::CAsioSmtprServer>(smtp.serverIp, smtp.serverPort,
                                                              std::move(parts));
    // The metrics endpoint shares the server's I/O threads, so it opens before they run. One
    // that cannot listen stops the start: a monitor would otherwise probe another process's
    // port, or nothing, while the service runs on unwatched. The delivery figures come from
    // the database, read again at most every 15 s however often the page is scraped.
    std::string metricsError;
    m_metrics = SmtpServer::CMetricsHttpServer::OpenFromSettings(
        m_server->IoContext(), m_settings, m_logs.Activity(),
        MakeDeliveryMetrics(m_settings, std::chrono::seconds(15)), metricsError);
    if (metricsError.empty() && m_server->Open()) return true;
    m_startError = metricsError.empty() ? m_server->StartError() : metricsError;
    m_metrics.reset();
    m_server.reset();
    return false;
}

void CServiceRoot::StartIntakes() {
    // Accepted uploads of an earlier run come back with their keys, ages and releases.
    m_xdataFiles->Restore(m_folders.temp);
    // The secure-PDF workers start; jobs left in their folder wait for them again.
    CSecurePdfMail::Options pdfOptions =
        CSecurePdfMail::Options::For(m_folders, m_settings.Database());
    pdfOptions.storesRecreated = &m_serviceMetrics.storesRecreated;
    m_securePdf = std::make_unique<CSecurePdfMail>(std::move(pdfOptions), m_logs, m_settings,
                                                   m_relayQueue->Campaigns());
    CMailRelayQueue* queue = m_relayQueue.get();
    m_authBrake = std::make_unique<CAuthBrake>(AuthBrakeOptions());
    m_sessionContext.reset(new CSmtprContext{m_logs, m_settings, m_folders, *m_relayQueue,
                                             m_relayQueue->Campaigns(), *m_xdataFiles, *m_securePdf,
                                             [queue] { queue->Wake(); }, m_authBrake.get()});
    ClearDatabaseLeftovers();
    CreateShareSendLimit();
}

CAuthBrake::Options CServiceRoot::AuthBrakeOptions() const {
    CAuthBrake::Options options;
    auto read = [this](const char* name, int fallback) {
        const int value = ParseIntLikeWtoi(m_settings.FileValue(name, std::to_string(fallback)));
        return value < 0 ? fallback : value;
    };
    options.freeFailures = read(settingname::kSmtpAuthFreeFailures, options.freeFailures);
    options.maxDelay = std::chrono::seconds(
        read(settingname::kSmtpAuthMaxDelay,
             static_cast<int>(
                 std::chrono::duration_cast<std::chrono::seconds>(options.maxDelay).count())));
    options.failuresPerConnection =
        read(settingname::kSmtpAuthFailuresPerConnection, options.failuresPerConnection);
    if (options.maxDelay < options.firstDelay) options.firstDelay = options.maxDelay;
    return options;
}

void CServiceRoot::StartWorkers(platform::CManualResetEvent& stopEvent) {
    m_server->StartServing();
    m_maintenance = std::make_unique<SmtpServer::CMaintenanceThread>(
        SmtpServer::MaintenanceParts{m_logs, m_settings, m_folders, *m_reload, ForgetCampaigns()});
    m_maintenance->Start(stopEvent);
    // Queued mail is stored from here on (XDATA files, mail made inside the service).
    CRelayWorker::Options workerOptions;
    workerOptions.storesRecreated = &m_serviceMetrics.storesRecreated;
    m_relayWorker =
        std::make_unique<CRelayWorker>(m_logs, m_settings.Database(), m_folders.campaign,
                                       *m_relayQueue, *m_xdataFiles, workerOptions);
    m_relayWorker->SetDatabaseMailPass([this](CDbAccess& db) {
        return CDbMailRelay::RunPass(db, m_settings.DbVersion(), m_logs, m_relayQueue->Campaigns(),
                                     m_folders.campaign, &m_serviceMetrics.storesRecreated,
                                     &m_serviceMetrics.databaseRowsRefused);
    });
    m_relayWorker->SetSecurePdfPass([this](CDbAccess&) { m_securePdf->DispatchPending(); });
    m_relayWorker->Start(&stopEvent);
    WriteServerEvent(kEventServiceStarted);
}

void CServiceRoot::ClearDatabaseLeftovers() {
    CDbAccess db(m_settings.Database());
    CLogFile& sysErr = m_logs.SysErr();
    RunDbWork(db, sysErr, "CAsioSmtprServer::DeleteConnectionControlInfo",
              [&] { db.ConnectControlDeleteOwn(); });
    if (m_settings.DbVersion() >= kShareSendLimitVersion)
        RunDbWork(db, sysErr, "CAsioSmtprServer::DeleteShareSendLimit",
                  [&] { db.ShareSendLimitClearStale(); });
    RunDbWork(db, sysErr, "CAsioSmtprServer::DeleteCommandQueue",
              [&] { db.CommandQueueForgetOld(); });
}

void CServiceRoot::CreateShareSendLimit() {
    // Senders share their send limit through this named mutex; the service only keeps it alive.
    // Unset, its name belongs to this program folder alone, and a run as root gives it to the
    // folder's owner, so that the service's account can open it next time.
    const std::string name = m_settings.FileValue(settingname::kShareSendLimit,
                                                  ShareSendLimitNameFor(m_folders.program));
    if (!m_shareSendLimit.Create(name, 1, m_folders.program)) {
        m_logs.SysErr().WriteSysError("CAsioSmtprServer::Start::CreateMutex",
                                      m_shareSendLimit.LastError());
        const std::string text =
            platform::CNamedSemaphore::ErrorText(name, m_shareSendLimit.LastError());
        m_logs.Activity().Write(LogSource::kService, LogCode::kStartUp,
                                "The senders' shared send limit cannot be kept: %s.\r\n",
                                text.c_str());
    }
}

void CServiceRoot::Stop() {
    if (!m_started) return;
    m_started = false;
    m_serviceMetrics.health.SetListenerAccepting(false);
    if (m_relayWorker) AnswerWaitingClients();
    // Every other session hears that the service closes, whatever it was doing.
    m_server->CloseSessions(kStopGoodbyeBound);
    if (m_maintenance) m_maintenance->Join();
    m_server->Stop();
    m_metrics.reset();
    // No dispatch and no PDATA is left to feed the secure-PDF workers.
    m_securePdf.reset();
    // Messages queued in the last moments are stored now; their clients had no answer.
    if (m_relayWorker) m_relayWorker->DrainRemaining();
    m_relayWorker.reset();
    m_maintenance.reset();
    m_server.reset();
    m_sessionContext.reset();
    m_shareSendLimit.RemoveIfCreated();
    m_commands.reset();
    m_xdataFiles.reset();
    LogRelayStageTimes();
    WriteServerEvent(kEventServiceStopped);
}

void CServiceRoot::AnswerWaitingClients() {
    const auto deadline = std::chrono::steady_clock::now() + kStopReplyBound;
    SmtpServer::CAwaitingReplies& awaiting = m_server->AwaitingReplies();
    // Past the bound what the relay still waits for in the database is cancelled; each
    // client then hears what became of its message: 250 when its rows committed after all,
    // a temporary failure when they did not. Never a refusal for a message that is stored.
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (changed.wait_until(guard, deadline, [&] { return finished; })) return;
        m_relayWorker->CancelDatabaseWork();
    });
    // Clients that wait for their message to be stored get their answer while the I/O
    // threads still run: the worker's last drain, then what the last sessions queued.
    m_relayWorker->Join();
    for (;;) {
        m_relayWorker->DrainRemaining();
        if (awaiting.Count() == 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // From here a session that finishes a message hears "not stored" at once; what slipped in
    // before is drained (at once failing, past the bound) and answered.
    m_relayQueue->CloseToSubmissions();
    m_relayWorker->DrainRemaining();
    const auto written = std::chrono::steady_clock::now() + kStopRefusalWrite;
    while (awaiting.Count() > 0 && std::chrono::steady_clock::now() < written)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Every message has its outcome by now; a connection still waiting has its answer on the
    // way, which a refusal posted after it cannot overtake.
    if (awaiting.Count() > 0) awaiting.RefuseAll();
    {
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
    }
    changed.notify_all();
    watchdog.join();
}

void CServiceRoot::LogRelayStageTimes() {
    const std::string summary = m_serviceMetrics.relayStages.Summary();
    if (!summary.empty())
        m_logs.Activity().Write(LogSource::kService, LogCode::kStopped, "Relay stage times: %s\r\n",
                                summary.c_str());
}

void CServiceRoot::WriteServerEvent(int textId) {
    CDbAccess db(m_settings.Database());
    WriteEventLog(db, kEventSource, "System", kEventTypeInformation, EventText(textId));
}

void CServiceRoot::Reload(const std::string& trigger) {
    if (!m_reload) return;
    CDbAccess db(m_settings.Database());
    m_reload->Reload(db, trigger);
}

std::string CServiceRoot::RunningStatus() const {
    if (!m_server) return "not listening";
    std::string status = "listening on " + m_server->ListeningOn();
    // The queue's size helps an operator more than the bare address; without the
    // database it is left out rather than delaying the report.
    CDbAccess db(m_settings.Database());
    try {
        CDbOpenScope open(db);
        status += ", " + std::to_string(dbops::QueuedRows(db)) + " queued";
    } catch (const CDbError&) {
    }
    return status;
}
