// Messages per second of the sender program: MESSAGES queued messages of SIZE bytes in one
// campaign (SQLite), delivered by a real veduvudaz over CONNECTIONS connections. MODE says
// where to:
//   smarthost  one local Postfix smtp-sink as the smart host (the default)
//   mx         direct to MX hosts: four smtp-sink hosts on 127.0.0.2-5, each the MX of one of
//              four domains the recipients are spread over, answered by the tests' DNS
//              server (tests/e2e/dns_server.py, run with /usr/bin/python3 and dnslib)
//   outbox     files in the Maildir Outbox
//   crash      as smarthost, but the sender is killed (SIGKILL) after a second, and the
//              figure printed is how many messages the sink got that have no send-log row:
//              mail a new sender would deliver again.
// SIGN says whether the sender signs each message with DKIM: none (the default), ed25519
// (ed25519-sha256) or rsa (rsa-sha256, a 2048-bit key); the key is made for the run.
// Prints messages/s and the sender's CPU time per message.
//   bench_sender [MESSAGES [CONNECTIONS [SIZE [MODE [SIGN]]]]]
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
constexpr int kMxDomains = 4;

std::string Recipient(int i, bool mx) {
    return "user" + std::to_string(i) +
           (mx ? "@d" + std::to_string(i % kMxDomains) + ".bench.test" : "@example.org");
}

std::string Message(int i, size_t size, bool mx) {
    std::string m = "From: shop@example.com\r\nTo: " + Recipient(i, mx) + "\r\nSubject: offer " +
                    std::to_string(i) + "\r\n\r\n";
    while (m.size() + 2 < size)
        m += "Line " + std::to_string(m.size()) + " of the offer text for the reader.\r\n";
    m.resize(size - 2);
    return m + "\r\n";
}

int Queue(const std::string& folder, const CDbTarget& connString, int messages, size_t size,
          bool mx) {
    CDbAccess db(connString);
    db.Open();
    CreateOrUpgradeSchema(db);
    CampaignRow campaign;
    campaign.id = kCampaign;
    campaign.type = 2;
    campaign.name = "bench";
    campaign.on = true;  // a campaign switched off (paused) is not sent
    int cno = db.CampaignInsert(campaign);
    db.CreateSendLogTable(cno);
    db.Close();
    CServiceLogs logs;  // closed: a failure shows in the sender's counts
    CMessageStore store(logs, folder + "/Campaign", "bench");
    db.BeginBatch(60, 300);
    for (int i = 0; i < messages; ++i) {
        std::string m = Message(i, size, mx);
        int64_t position = 0;
        uint32_t length = 0;
        if (!store.WriteMessage(kCampaign, m.data(), m.size(), position, length)) std::exit(1);
        db.Open();
        db.SendQueueInsert(cno, "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}", "shop@example.com",
                           Recipient(i, mx), 0.0, 0, position, static_cast<int>(length),
                           static_cast<int>(m.size()));
        db.Close();
    }
    store.Sync();
    store.CloseFiles();
    db.CommitBatch();
    return cno;
}

// The zone of the four benchmark domains: dN.bench.test has the MX mx.dN.bench.test at
// 127.0.0.(2+N).
std::string BenchZone() {
    std::string zone = "{";
    for (int n = 0; n < kMxDomains; ++n) {
        const std::string domain = "d" + std::to_string(n) + ".bench.test";
        zone += std::string(n ? "," : "") + "\"" + domain + "\": {\"mx\": [[10, \"mx." + domain +
                "\", 3600]]}, \"mx." + domain + "\": {\"a\": [\"127.0.0." + std::to_string(2 + n) +
                "\"], \"ttl\": 3600}";
    }
    return zone + "}";
}

// Makes the signing key of example.com and its key table; the table's path.
std::string MakeDkimKey(const std::string& folder, const std::string& sign) {
    const bool rsa = sign == "rsa";
    EVP_PKEY* key = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    EVP_PKEY_free(key);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    std::ofstream(folder + "/bench.pem") << std::string(data, static_cast<size_t>(length));
    std::ofstream(folder + "/dkim.keys")
        << "example.com bench " << (rsa ? "rsa-sha256" : "ed25519-sha256") << " bench.pem\n";
    return folder + "/dkim.keys";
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
    const std::string mode = argc > 4 ? argv[4] : "smarthost";
    const std::string sign = argc > 5 ? argv[5] : "none";
    const bool crash = mode == "crash", mx = mode == "mx", outbox = mode == "outbox";
    if (messages < 1 || connections < 1 || size < 200 ||
        !(crash || mx || outbox || mode == "smarthost") ||
        !(sign == "none" || sign == "ed25519" || sign == "rsa")) {
        std::fprintf(stderr,
                     "usage: bench_sender [MESSAGES [CONNECTIONS [SIZE "
                     "[smarthost|mx|outbox|crash [none|ed25519|rsa]]]]]\n");
        return 2;
    }
    std::string folder = platform::TempFolder() + "kova-bench-sender-" + std::to_string(getpid());
    fs::create_directories(folder + "/dump");
    fs::permissions(folder + "/dump", fs::perms::all);  // the sink writes as nobody
    const CDbTarget connString("sqlite:kova.db", folder, true);
    int cno = Queue(folder, connString, messages, size, mx);

    int port = 20000 + getpid() % 20000;
    std::vector<std::string> sinkArgs{kSink};
    if (geteuid() == 0) sinkArgs.insert(sinkArgs.end(), {"-u", "nobody"});
    if (crash) sinkArgs.insert(sinkArgs.end(), {"-d", folder + "/dump/%H%M%S."});
    sinkArgs.insert(sinkArgs.end(), {"127.0.0.1:" + std::to_string(port), "256"});
    // One sink per MX host in mx mode, the smart host otherwise; none for the outbox.
    std::vector<std::unique_ptr<platform::CChildProcess>> sinks;
    for (int n = 0; n < (outbox ? 0 : mx ? kMxDomains : 1); ++n) {
        std::vector<std::string> args = sinkArgs;
        args[args.size() - 2] =
            "127.0.0." + std::to_string(mx ? 2 + n : 1) + ":" + std::to_string(port);
        sinks.push_back(std::make_unique<platform::CChildProcess>());
        if (sinks.back()->Spawn(args, platform::SpawnOptions{}) != 0) {
            std::fprintf(stderr, "cannot start %s\n", kSink);
            return 1;
        }
    }
    platform::CChildProcess dns;
    const int dnsPort = port + 1;
    if (mx) {
        std::ofstream(folder + "/zone.json") << BenchZone();
        platform::SpawnOptions quiet;
        quiet.discardOutput = true;
        if (dns.Spawn({"/usr/bin/python3", KOVA_SOURCE_DIR "/tests/e2e/dns_server.py",
                       folder + "/zone.json", "--port", std::to_string(dnsPort)},
                      quiet) != 0) {
            std::fprintf(stderr, "cannot start the DNS server\n");
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(mx ? 1500 : 500));
    const std::string config = folder + "/system.conf";
    std::ofstream settings(config);
    settings << "Conn String=" << connString.connectionString << "\nProgram Folder=" << folder
             << "\nSender Connections=" << connections
             << "\nShare Send Limit=/ShareSendLimit_bench_" << getpid() << "\n";
    if (mx)
        settings << "Delivery=mx\nDNS Server=127.0.0.1:" << dnsPort << "\nMX Port=" << port << "\n";
    else if (outbox)
        settings << "Delivery=outbox\n";
    else
        settings << "Smart Host=127.0.0.1:" << port << "\n";
    if (sign != "none") settings << "DKIM Key Table=" << MakeDkimKey(folder, sign) << "\n";
    settings.close();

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
            "%s, signing %s: %d messages of %zu bytes over %d connections: %.2f s, %.0f "
            "messages/s; sender CPU %.1f us per message; %d left in the queue, %d send-log rows\n",
            mode.c_str(), sign.c_str(), messages, size, connections, seconds, messages / seconds,
            cpu / messages * 1e6, left, logged);
    }
    for (auto& sink : sinks) {
        kill(sink->Pid(), SIGTERM);
        sink->Wait();
    }
    if (dns.IsStarted()) {
        kill(dns.Pid(), SIGTERM);
        dns.Wait();
    }
    fs::remove_all(folder);
    return left == 0 || crash ? 0 : 1;
}
