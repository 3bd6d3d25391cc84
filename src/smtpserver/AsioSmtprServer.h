#pragma once
#include <boost/asio.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ops/MaintenanceThread.h"
#include "platform/Event.h"
#include "platform/NamedSemaphore.h"
#include "relay/MailRelayQueue.h"
#include "relay/RelayWorker.h"
#include "relay/XdataFileList.h"
#include "securepdf/SecurePdfMail.h"
#include "smtp/protocol/SmtprCmdTable.h"
#include "smtp/protocol/SmtprContext.h"
#include "smtpserver/AcceptPause.h"
#include "smtpserver/AsioSmtprConnection.h"

namespace SmtpServer {

// The SMTP receiver: clears leftovers in the database, listens, accepts connections and
// owns the I/O threads, the relay worker and the maintenance thread.
class CAsioSmtprServer {
public:
    // The senders' shared send limit semaphore; the settings-file name "Share Send Limit"
    // names another (a service run by tests names its own).
    static constexpr const char* kShareSendLimitName = "/ShareSendLimit";
    // How long a stopping server goes on answering clients that wait for their message to
    // be stored.
    static constexpr std::chrono::seconds kStopReplyBound{20};
    // How long the 421 to clients still waiting at the bound may take to be written.
    static constexpr std::chrono::seconds kStopRefusalWrite{2};
    // Descriptors kept for the database connections, message stores, logs and child
    // processes when the connections are bounded by the process's descriptor limit.
    static constexpr std::size_t kDescriptorReserve = 128;
    // How long accepting pauses when the process or the system is out of descriptors.
    static constexpr std::chrono::milliseconds kAcceptPause{100};

    CAsioSmtprServer(const std::string& listenAddress, uint16_t listenPort);
    ~CAsioSmtprServer();
    CAsioSmtprServer(const CAsioSmtprServer&) = delete;
    CAsioSmtprServer& operator=(const CAsioSmtprServer&) = delete;

    // Opens the listener first; false (with StartError) when it cannot be opened, and then
    // nothing else has started. True once the listener accepts connections.
    bool Start(platform::CManualResetEvent* stopEvent);
    // One line for the operator: why Start failed.
    const std::string& StartError() const { return m_startError; }
    // Where the listener is, "127.0.0.1:6700".
    std::string ListeningOn() const { return m_listenAddress + ":" + std::to_string(m_listenPort); }
    // The most connections served at once that leave descriptors for the rest of the
    // service; 0 when the process has no descriptor limit.
    static int DescriptorBound(std::size_t descriptorLimit, std::size_t reserve);
    void Stop();

    // The I/O service the connections run on; other listeners of the service (the metrics
    // endpoint) may share it and its threads, as long as they are opened before Start.
    boost::asio::io_service& IoService() { return m_ioService; }
    // The campaign cache of the receiver's message checks, emptied when settings are reloaded.
    CCampaignCache& Campaigns() { return m_relayQueue->Campaigns(); }

    // I/O threads: the configured count (at most kMaxIoThreads) when it is 1 or more, else
    // one per processor, 2 to 12.
    static constexpr int kMaxIoThreads = 64;
    static int IoThreadCount(unsigned processors, int configured);

private:
    void ClearDatabaseLeftovers();
    void OpenListener();
    bool TryOpenListener();
    void StartAccept();
    void HandleAccept(const boost::system::error_code& error);
    // Out of descriptors, the accept waits a moment instead of failing over and over.
    void PauseAccepting();
    void RunIoPool();
    void RunIoThread();
    void WriteServerEvent(int textId);
    // The first part of a stop: clients waiting for their message to be stored get their
    // answer (250 or 451), or 421 once kStopReplyBound has passed.
    void AnswerWaitingClients();
    // The averages of where accepted mail spent its time, for operators and benchmarks.
    void LogRelayStageTimes();

    std::string m_listenAddress;
    uint16_t m_listenPort;
    // Before the io_service: the connections it still holds when it is destroyed refer to them.
    std::unique_ptr<CMailRelayQueue> m_relayQueue;
    std::unique_ptr<CXdataFileList> m_xdataFiles;
    std::unique_ptr<CSmtprCmdTable> m_commands;
    std::unique_ptr<CSecurePdfMail> m_securePdf;  // from Start to Stop
    std::unique_ptr<CSmtprContext> m_context;     // from Start on, given to every session
    ConnectionLimits m_limits;
    CConnectionCount m_connectionCount;
    boost::asio::io_service m_ioService;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::shared_ptr<CAsioSmtprConnection> m_pendingConnection;
    platform::CManualResetEvent* m_stopEvent = nullptr;
    std::unique_ptr<boost::thread> m_ioPoolThread;
    std::unique_ptr<CRelayWorker> m_relayWorker;
    CMaintenanceThread m_maintenance;
    platform::CNamedSemaphore m_shareSendLimit;
    boost::asio::deadline_timer m_acceptPause;
    CAcceptPause m_acceptState;
    int m_ioThreads = 2;
    bool m_started = false;
    std::string m_startError;
};

}  // namespace SmtpServer
