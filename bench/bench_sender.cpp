// Messages per second of the sender program: MESSAGES queued messages of SIZE bytes in one
// campaign (SQLite), delivered by a real veduvudaz over CONNECTIONS connections to a local
// Postfix smtp-sink. Prints messages/s and the sender's CPU time per message. With "crash"
// the sender is killed (SIGKILL) after a second instead, and the figure printed is how many
// messages the sink got that have no send-log row: mail a new sender would deliver again.
//   bench_sender [MESSAGES [CONNECTIONS [SIZE [crash]]]]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbSchema.h"
#include "db/SenderQueue.h"
#include "log/ServiceLogs.h"
#include "platform/ChildProcess.h"
#include "platform/Paths.h"
#include "relay/MessageStore.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCampaign = "{5A1D7E22-3C4B-4F0A-9B8C-1D2E3F4A5B6C}";
constexpr const char* kSink = "/usr/sbin/smtp-sink";

std::string Message(int i, size_t size) {
    std::string m = "From: shop@example.com\r\nTo: user" + std::to_string(i) +
                    "@example.org\r\nSubject: offer " + std::to_string(i) + "\r\n\r\n";
    while (m.size() + 2 < size)
        m += "Line " + std::to_string(m.size()) + " of the offer text for the reader.\r\n";
    m.resize(size - 2);
    return m + "\r\n";
}

int Queue(const std::string& folder, const CDbTarget& connString, int messages, size_t size) {
    CDbAccess db(connString);
    db.Open();
    CreateOrUpgradeSchema(db);
    CampaignRow campaign;
    campaign.id = kCampaign;
    campaign.type = 2;
    campaign.name = "bench";
    int cno = db.CampaignInsert(campaign);
    db.CreateSendLogTable(cno);
    db.Close();
    CServiceLogs logs;  // closed: a failure shows in the sender's counts
    CMessageStore store(logs, folder + "/Campaign", "bench");
    db.BeginBatch(60, 300);
    for (int i = 0; i < messages; ++i) {
        std::string m = Message(i, size);
        int64_t position = 0;
        uint32_t length = 0;
        if (!store.WriteMessage(kCampaign, m.data(), m.size(), position, length)) std::exit(1);
        db.Open();
        db.SendQueueInsert(cno, "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}", "shop@example.com",
                           "user" + std::to_string(i) + "@example.org", 0.0, 0, position,
                           static_cast<int>(length), static_cast<int>(m.size()));
        db.Close();
    }
    store.Sync();
    store.CloseFiles();
    db.CommitBatch();
    return cno;
}

int CountFiles(const std::string& folder) {
    int n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
    int connections = argc > 2 ? std::atoi(argv[2]) : 4;
    size_t size = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 2048;
    bool crash = argc > 4 && std::string(argv[4]) == "crash";
    if (messages < 1 || connections < 1 || size < 200) {
        std::fprintf(stderr, "usage: bench_sender [MESSAGES [CONNECTIONS [SIZE [crash]]]]\n");
        return 2;
    }
    std::string folder = platform::TempFolder() + "kova-bench-sender-" + std::to_string(getpid());
    fs::create_directories(folder + "/dump");
    fs::permissions(folder + "/dump", fs::perms::all);  // the sink writes as nobody
    const CDbTarget connString("sqlite:kova.db", folder, true);
    int cno = Queue(folder, connString, messages, size);

    int port = 20000 + getpid() % 20000;
    std::vector<std::string> sinkArgs{kSink};
    if (geteuid() == 0) sinkArgs.insert(sinkArgs.end(), {"-u", "nobody"});
    if (crash) sinkArgs.insert(sinkArgs.end(), {"-d", folder + "/dump/%H%M%S."});
    sinkArgs.insert(sinkArgs.end(), {"127.0.0.1:" + std::to_string(port), "256"});
    platform::CChildProcess sink;
    if (sink.Spawn(sinkArgs, platform::SpawnOptions{}) != 0) {
        std::fprintf(stderr, "cannot start %s\n", kSink);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string config = folder + "/system.conf";
    std::ofstream(config) << "Conn String=" << connString.connectionString
                          << "\nProgram Folder=" << folder << "\nSmart Host=127.0.0.1:" << port
                          << "\nSender Connections=" << connections
                          << "\nShare Send Limit=/ShareSendLimit_bench_" << getpid() << "\n";

    platform::CChildProcess sender;
    auto start = std::chrono::steady_clock::now();
    if (sender.Spawn({platform::ExecutableFolder() + "/veduvudaz", "-cid", kCampaign, "-send",
                      "-config", config},
                     folder) != 0) {
        std::fprintf(stderr, "cannot start veduvudaz\n");
        return 1;
    }
    if (crash) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        kill(sender.Pid(), SIGKILL);
    }
    sender.Wait();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;

    CDbAccess db(connString);
    db.Open();
    int left = db.SendQueueGetCount(cno);
    RecordsetPtr log = senderqueue::SendLogSelectAll(db, cno);
    int logged = log ? static_cast<int>(log->RowCount()) : 0;
    db.Close();
    if (crash) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int received = CountFiles(folder + "/dump");
        std::printf(
            "killed after 1 s: %d received by the sink, %d with a send-log row, %d queued; "
            "delivered without a row (sent again by the next sender): %d (connections: %d)\n",
            received, logged, left, received - logged, connections);
    } else {
        std::printf(
            "%d messages of %zu bytes over %d connections: %.2f s, %.0f messages/s; sender CPU "
            "%.1f us "
            "per message; %d left in the queue, %d send-log rows\n",
            messages, size, connections, seconds, messages / seconds, cpu / messages * 1e6, left,
            logged);
    }
    kill(sink.Pid(), SIGTERM);
    sink.Wait();
    fs::remove_all(folder);
    return left == 0 || crash ? 0 : 1;
}
