#pragma once
#include <functional>
#include <memory>
#include <string>

#include "config/ListeningOn.h"
#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "log/ServiceLogs.h"
#include "platform/Event.h"
#include "platform/NamedSemaphore.h"
#include "platform/PidLock.h"
#include "smtp/auth/AuthBrake.h"
#include "smtpserver/ServerTls.h"

class CMailRelayQueue;
class CServiceMetrics;
class CRelayWorker;
class CSecurePdfMail;
class CSettingsReload;
class CSmtprCmdTable;
class CXdataFileList;
struct CSmtprContext;

namespace SmtpServer {
class CAsioSmtprServer;
class CMaintenanceThread;
class CMetricsHttpServer;
}  // namespace SmtpServer

// The composition root of the service: builds, owns, starts and stops every component, in
// the order Start and Stop spell out, and hands each what it uses. Nothing else in the
// process holds a component; tests build a root of their own on a settings file.
class CServiceRoot {
public:
    // The senders' shared send limit semaphore; the settings-file name "Share Send Limit"
    // names another (a service run by tests names its own).
    // How long a stopping service goes on answering clients that wait for their message to
    // be stored.
    static constexpr std::chrono::seconds kStopReplyBound{20};
    // How long the 421 to clients still waiting at the bound may take to be written.
    static constexpr std::chrono::seconds kStopRefusalWrite{2};
    // How long the goodbyes to the open sessions may take to be written.
    static constexpr std::chrono::seconds kStopGoodbyeBound{2};

    // settingsPath: the -config option's file. The service never makes a SQLite database
    // (only kova-admin init-db does); tests may allow it.
    explicit CServiceRoot(std::string settingsPath, bool createMissingSqlite = false);
    ~CServiceRoot();
    CServiceRoot(const CServiceRoot&) = delete;
    CServiceRoot& operator=(const CServiceRoot&) = delete;

    // Brings everything up; false with StartError() when the start failed, and then what had
    // started is stopped again. stopEvent also ends the service's threads.
    bool Start(platform::CManualResetEvent& stopEvent);
    const std::string& StartError() const { return m_startError; }
    // Answers the waiting clients, stores what is queued, stops every thread. Safe to call
    // after a failed start and twice.
    void Stop();
    // Reads the SMTP settings again (SIGHUP).
    void Reload(const std::string& trigger);
    // "listening on ADDRESS:PORT, N queued", or "not listening".
    std::string RunningStatus() const;

    CServiceLogs& Logs() { return m_logs; }

private:
    bool RunStartup();
    // Empties the relay's campaign cache; the queue must exist.
    std::function<void()> ForgetCampaigns();
    // The receiver's certificate from the files the settings file names; false (with the
    // start error) when a configured certificate cannot be loaded.
    bool LoadTls();
    // The sender signs with the DKIM key table of the settings file: a table or key it
    // could not use stops the service's start too, before any campaign is launched.
    bool CheckDkimKeys();
    // SIGHUP and SMTP_SET_CONFIG: the TLS settings of the settings file and the files they
    // name are read again; new connections get the new certificate, open ones keep theirs.
    // A certificate that cannot be loaded leaves the one in use in place.
    void ReloadTls();
    // One activity line on what STARTTLS offers now; again is "" or " (reloaded)".
    void LogTlsOffer(const char* again);
    bool OpenServer();
    void StartIntakes();
    void StartWorkers(platform::CManualResetEvent& stopEvent);
    void ClearDatabaseLeftovers();
    void CreateShareSendLimit();
    // The first part of a stop: clients waiting for their message to be stored get their
    // answer from what became of it (250 or 451); past kStopReplyBound the database work is
    // cancelled first, so that no stored message is refused.
    void AnswerWaitingClients();
    // The averages of where accepted mail spent its time, for operators and benchmarks.
    void LogRelayStageTimes();
    // The brake on failed logins, from the settings file.
    CAuthBrake::Options AuthBrakeOptions() const;
    void WriteServerEvent(int textId);

    std::string m_settingsPath;
    bool m_createMissingSqlite;
    std::string m_startError;
    bool m_started = false;

    // In the order they are built; destroyed in the reverse order.
    CServiceLogs m_logs;
    // The process's counters, handed to the components that count.
    CServiceMetrics& m_serviceMetrics;
    CServiceSettings m_settings;
    CServiceFolders m_folders;
    platform::CPidLock m_pidLock;
    CListeningOn m_listening;
    SmtpServer::CServerTls m_tls;
    std::unique_ptr<CMailRelayQueue> m_relayQueue;
    std::unique_ptr<CXdataFileList> m_xdataFiles;
    std::unique_ptr<CSmtprCmdTable> m_commands;
    std::unique_ptr<CSecurePdfMail> m_securePdf;
    std::unique_ptr<CAuthBrake> m_authBrake;
    std::unique_ptr<CSmtprContext> m_sessionContext;
    std::unique_ptr<SmtpServer::CAsioSmtprServer> m_server;
    std::unique_ptr<SmtpServer::CMetricsHttpServer> m_metrics;
    platform::CNamedSemaphore m_shareSendLimit;
    std::unique_ptr<CSettingsReload> m_reload;
    std::unique_ptr<SmtpServer::CMaintenanceThread> m_maintenance;
    std::unique_ptr<CRelayWorker> m_relayWorker;
};
