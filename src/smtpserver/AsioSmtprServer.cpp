#include "smtpserver/AsioSmtprServer.h"

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "config/AppConfig.h"
#include "config/SettingNames.h"
#include "db/DbAccess.h"
#include "log/EventLog.h"
#include "metrics/ServiceMetrics.h"
#include "platform/CrashHandler.h"
#include "platform/ProcessMemory.h"
#include "relay/DbMailRelay.h"
#include "metrics/RelayStageTimes.h"
#include "smtp/commands/CommandList.h"
#include "smtp/protocol/SmtprSession.h"
#include "smtp/protocol/SmtprState.h"
#include "smtpserver/TlsContainer.h"

namespace SmtpServer {

namespace {

// Socket calls fail with the name of the failed operation before the system's text.
struct ListenError : std::runtime_error {
    ListenError(const char* operation, const boost::system::error_code& error)
        : std::runtime_error(std::string(operation) + ": " + error.message()) {}
};

void Check(const char* operation, const boost::system::error_code& error) {
    if (error) throw ListenError(operation, error);
}

// Runs one database clean-up step on its own connection; a failure is logged and start-up goes on.
template <class Step>
void RunCleanupStep(CDbAccess& db, const char* context, Step step) {
    try {
        db.Open();
        step(db);
        db.Close();
    } catch (const CDbError& error) {
        SysErrLog()->LogComError(context, error);
        db.Close();
    }
}

}  // namespace

namespace {
MaintenanceOptions MaintenanceWith(CCampaignCache& campaigns) {
    MaintenanceOptions options;
    options.campaigns = &campaigns;
    return options;
}
}  // namespace

CAsioSmtprServer::CAsioSmtprServer(const std::string& listenAddress, uint16_t listenPort)
    : m_listenAddress(listenAddress.empty() ? "0.0.0.0" : listenAddress.substr(0, 45)),
      m_listenPort(listenPort),
      m_relayQueue(std::make_unique<CMailRelayQueue>(CAppConfig::GetInstance()->Logs())),
      m_xdataFiles(std::make_unique<CXdataFileList>(CAppConfig::GetInstance()->Logs(),
                                                    CAppConfig::GetInstance()->Settings(),
                                                    m_relayQueue->Campaigns())),
      m_commands(std::make_unique<CSmtprCmdTable>(SmtpCommand::StandardCommands())),
      m_acceptor(m_ioService),
      m_maintenance(MaintenanceWith(m_relayQueue->Campaigns())),
      m_acceptPause(m_ioService) {}

CAsioSmtprServer::~CAsioSmtprServer() {
    if (m_started) Stop();
    m_pendingConnection.reset();
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
}

int CAsioSmtprServer::DescriptorBound(std::size_t descriptorLimit, std::size_t reserve) {
    if (descriptorLimit == 0) return 0;
    // A limit too small for the whole reserve is shared half and half.
    const std::size_t bound =
        descriptorLimit > 2 * reserve ? descriptorLimit - reserve : descriptorLimit / 2;
    constexpr std::size_t kMax = 1u << 30;
    return static_cast<int>(bound < 1 ? 1 : (bound > kMax ? kMax : bound));
}

int CAsioSmtprServer::IoThreadCount(unsigned processors, int configured) {
    if (configured >= 1) return std::min(configured, kMaxIoThreads);
    // One thread per processor: more threads than processors only hand each socket event
    // from thread to thread (measured on 2 processors: 20 % more processor time per
    // message with 4 threads than with 2). Two at least, so that one session waiting for
    // the database does not hold up every other.
    if (processors < 2) return 2;
    if (processors > 12) return 12;
    return static_cast<int>(processors);
}

void CAsioSmtprServer::ClearDatabaseLeftovers() {
    CAppConfig* config = CAppConfig::GetInstance();
    CDbAccess db(config->GetConnString());
    RunCleanupStep(db, "CAsioSmtprServer::DeleteConnectionControlInfo",
                   [](CDbAccess& d) { d.ConnectControlDeleteAll(); });
    if (config->GetDbVersion() >= 410)
        RunCleanupStep(db, "CAsioSmtprServer::DeleteShareSendLimit",
                       [](CDbAccess& d) { d.ShareSendLimitClearAll(); });
    RunCleanupStep(db, "CAsioSmtprServer::DeleteCommandQueue",
                   [](CDbAccess& d) { d.CommandQueueDeleteAll(); });
}

void CAsioSmtprServer::OpenListener() {
    using boost::asio::ip::tcp;
    boost::system::error_code error;
    tcp::resolver resolver(m_ioService);
    auto results =
        resolver.resolve(m_listenAddress, std::to_string(m_listenPort),
                         tcp::resolver::address_configured | tcp::resolver::numeric_service, error);
    Check("resolve", error);
    if (results.empty()) throw ListenError("resolve", boost::asio::error::host_not_found);
    tcp::endpoint endpoint = *results.begin();
    m_acceptor.open(endpoint.protocol(), error);
    Check("open", error);
    m_acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    Check("set_option", error);
    m_acceptor.bind(endpoint, error);
    Check("bind", error);
    m_acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    Check("listen", error);
}

bool CAsioSmtprServer::TryOpenListener() {
    try {
        OpenListener();
        CAppConfig::GetInstance()->SetListeningOn(m_listenAddress, m_listenPort);
        return true;
    } catch (const std::exception& e) {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        ActivityLog()->Write(LogSource::kService, LogCode::kStartUp, "Cannot listen the specified ip and port: %s\r\n",
                                 e.what());
        m_startError = "cannot listen on " + m_listenAddress + ":" + std::to_string(m_listenPort) +
                       ": " + e.what() +
                       " (is another service using the port? see ServerIP and ServerPort)";
        return false;
    }
}

bool CAsioSmtprServer::Start(platform::CManualResetEvent* stopEvent) {
    m_stopEvent = stopEvent;
    // The port comes first: a service that cannot listen (a second one on the same port,
    // say) ends before it touches the database's shared rows or the message stores.
    if (!TryOpenListener()) return false;
    m_started = true;
    // Operators and tests may shorten the idle time-out of a connection.
    int idleSeconds = ParseIntLikeWtoi(
        CAppConfig::GetInstance()->GetFileSetting(settingname::kSmtpIdleTimeout, "60"));
    if (idleSeconds > 0) m_limits.idleTimeout = boost::posix_time::seconds(idleSeconds);
    m_ioThreads = IoThreadCount(
        std::thread::hardware_concurrency(),
        ParseIntLikeWtoi(CAppConfig::GetInstance()->GetFileSetting(settingname::kIoThreads, "0")));
    // Operators (and tests) may change how many descriptors stay out of the connections' reach.
    const int reserve = ParseIntLikeWtoi(CAppConfig::GetInstance()->GetFileSetting(
        settingname::kDescriptorReserve, std::to_string(kDescriptorReserve)));
    const std::size_t descriptorLimit = platform::DescriptorLimit();
    m_limits.descriptorBound =
        DescriptorBound(descriptorLimit, reserve < 0 ? 0 : static_cast<std::size_t>(reserve));
    m_limits.count = &m_connectionCount;
    int maxConnections = 0, perAddress = 0;
    CAppConfig::GetInstance()->GetConnectionLimits(maxConnections, perAddress);
    if (m_limits.descriptorBound > 0 &&
        (maxConnections <= 0 || maxConnections > m_limits.descriptorBound))
        ActivityLog()->Write(LogSource::kService, LogCode::kStartUp, "Connections are limited to %d by the descriptor limit of %d.\r\n",
            m_limits.descriptorBound, static_cast<int>(descriptorLimit));
    CAppConfig* config = CAppConfig::GetInstance();
    // Accepted uploads of an earlier run come back with their keys, ages and releases.
    m_xdataFiles->Restore(config->GetTempFolder());
    // The secure-PDF workers start; jobs left in their folder wait for them again.
    m_securePdf = std::make_unique<CSecurePdfMail>(
        CSecurePdfMail::Options::For(config->Folders(), config->GetConnString()), config->Logs(),
        config->Settings(), m_relayQueue->Campaigns());
    CMailRelayQueue* relayQueue = m_relayQueue.get();
    m_context.reset(new CSmtprContext{config->Logs(), config->Settings(), config->Folders(),
                                      *m_relayQueue, m_relayQueue->Campaigns(), *m_xdataFiles,
                                      *m_securePdf, [relayQueue] { relayQueue->Wake(); }});
    ClearDatabaseLeftovers();
    // Senders share their send limit through this named mutex; the server only keeps it alive.
    std::string shareSendLimit = CAppConfig::GetInstance()->GetFileSetting(
        settingname::kShareSendLimit, kShareSendLimitName);
    if (!m_shareSendLimit.Create(shareSendLimit, 1))
        SysErrLog()->WriteSysError("CAsioSmtprServer::Start::CreateMutex",
                                   m_shareSendLimit.LastError());
    StartAccept();
    CServiceMetrics::Instance().health.SetListenerAccepting(true);
    m_ioPoolThread = std::make_unique<boost::thread>(&CAsioSmtprServer::RunIoPool, this);
    m_maintenance.Start(*m_stopEvent);
    // Queued mail is stored from here on (XDATA files, mail made inside the service).
    const std::string campaigns = CAppConfig::GetInstance()->GetCampaignFolder();
    m_relayWorker = std::make_unique<CRelayWorker>(config->Logs(), config->GetConnString(),
                                                   campaigns, *m_relayQueue, *m_xdataFiles);
    CCampaignCache* campaignCache = &m_relayQueue->Campaigns();
    m_relayWorker->SetDatabaseMailPass([campaigns, config, campaignCache](CDbAccess& db) {
        return CDbMailRelay::RunPass(db, config->GetDbVersion(), config->Logs(), *campaignCache,
                                     campaigns);
    });
    CSecurePdfMail* securePdf = m_securePdf.get();
    m_relayWorker->SetSecurePdfPass([securePdf](CDbAccess&) { securePdf->DispatchPending(); });
    m_relayWorker->Start(m_stopEvent);
    WriteServerEvent(kEventServiceStarted);
    return true;
}

void CAsioSmtprServer::Stop() {
    if (!m_started) return;
    m_started = false;
    CServiceMetrics::Instance().health.SetListenerAccepting(false);
    if (m_relayWorker) AnswerWaitingClients();
    m_maintenance.Join();
    m_ioService.stop();
    if (m_ioPoolThread) m_ioPoolThread->join();
    // No dispatch and no PDATA is left to feed the secure-PDF workers.
    m_securePdf.reset();
    // Messages queued in the last moments are stored now; their clients had no answer.
    if (m_relayWorker) m_relayWorker->DrainRemaining();
    m_relayWorker.reset();
    m_ioPoolThread.reset();
    m_shareSendLimit.RemoveIfCreated();
    LogRelayStageTimes();
    WriteServerEvent(kEventServiceStopped);
}

void CAsioSmtprServer::LogRelayStageTimes() {
    const std::string summary = CServiceMetrics::Instance().relayStages.Summary();
    if (!summary.empty())
        ActivityLog()->Write(LogSource::kService, LogCode::kStopped, "Relay stage times: %s\r\n", summary.c_str());
}

void CAsioSmtprServer::AnswerWaitingClients() {
    const auto deadline = std::chrono::steady_clock::now() + kStopReplyBound;
    // Past the bound, clients still waiting get 421 first, then what the relay still waits
    // for in the database is cancelled: those messages are not stored.
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (changed.wait_until(guard, deadline, [&] { return finished; })) return;
        CAsioSmtprConnection::RefuseAwaitingReplies();
        m_relayWorker->CancelDatabaseWork();
    });
    // Clients that wait for their message to be stored get their answer while the I/O
    // threads still run: the worker's last drain, then what the last sessions queued.
    m_relayWorker->Join();
    for (;;) {
        m_relayWorker->DrainRemaining();
        if (CAsioSmtprConnection::AwaitingReplies() == 0 ||
            std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (CAsioSmtprConnection::AwaitingReplies() > 0) {
        CAsioSmtprConnection::RefuseAwaitingReplies();
        const auto written = std::chrono::steady_clock::now() + kStopRefusalWrite;
        while (CAsioSmtprConnection::AwaitingReplies() > 0 &&
               std::chrono::steady_clock::now() < written)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
    }
    changed.notify_all();
    watchdog.join();
}

void CAsioSmtprServer::WriteServerEvent(int textId) {
    CDbAccess db(CAppConfig::GetInstance()->GetConnString());
    WriteEventLog(db, kEventSource, "System", kEventTypeInformation, EventText(textId));
}

void CAsioSmtprServer::StartAccept() {
    m_pendingConnection = boost::make_shared<CAsioSmtprConnection>(m_ioService, m_limits,
                                                                   *m_commands, *m_relayQueue);
    m_acceptor.async_accept(
        m_pendingConnection->Socket(),
        boost::bind(&CAsioSmtprServer::HandleAccept, this, boost::asio::placeholders::error));
}

void CAsioSmtprServer::PauseAccepting() {
    // Out of descriptors the listener accepts nobody until the pause ends.
    CServiceMetrics::Instance().health.SetListenerAccepting(false);
    m_acceptPause.expires_from_now(boost::posix_time::milliseconds(kAcceptPause.count()));
    m_acceptPause.async_wait([this](const boost::system::error_code& error) {
        if (!error && m_acceptor.is_open()) {
            CServiceMetrics::Instance().health.SetListenerAccepting(true);
            StartAccept();
        }
    });
}

void CAsioSmtprServer::HandleAccept(const boost::system::error_code& error) {
    if (m_acceptState.AfterAccept(error) == CAcceptPause::Next::Pause) {
        PauseAccepting();
        return;
    }
    if (!error) {
        CServiceMetrics::Instance().connectionsAccepted.Add();
        boost::system::error_code peerError;
        auto peer = m_pendingConnection->Socket().remote_endpoint(peerError);
        if (peerError) {
            // The peer has already gone: no session, nothing to log.
            m_pendingConnection->Socket().close(peerError);
        } else {
            auto session = std::make_unique<CSmtprSession>(*m_context);
            session->peerAddress = peer.address().is_v4() || !peer.address().to_v6().is_v4_mapped()
                                       ? peer.address().to_string()
                                       : peer.address().to_v6().to_v4().to_string();
            session->state = SmtprState::Connected;
            ActivityLog()->Write(LogSource::kConnection, LogCode::kInfo, "%s,Connected from %s.\r\n", session->Id(),
                                     session->peerAddress.c_str());
            m_pendingConnection->SetSession(std::move(session));
            m_pendingConnection->StartSession();
        }
    }
    if (m_acceptor.is_open()) StartAccept();
}

void CAsioSmtprServer::RunIoPool() {
    const int count = m_ioThreads;
    std::vector<std::unique_ptr<boost::thread>> threads;
    for (int i = 0; i < count; ++i)
        threads.push_back(std::make_unique<boost::thread>(&CAsioSmtprServer::RunIoThread, this));
    for (auto& thread : threads) thread->join();
}

void CAsioSmtprServer::RunIoThread() {
    // Every command runs on these threads: a stack overflow in one must still be reported.
    platform::InstallThreadCrashStack();
    CDbAccess db(CAppConfig::GetInstance()->GetConnString());
    CTlsContainer::Install(new CTlsContainer(&db));
    for (;;) {
        try {
            m_ioService.run();
            break;
        } catch (const std::exception& e) {
            // A handler that throws must not end the process: log it and keep serving.
            ActivityLog()->Write(LogSource::kRuntime, LogCode::kFailure, "%s\r\n", e.what());
        }
    }
    CTlsContainer::Install(nullptr);
}

}  // namespace SmtpServer
