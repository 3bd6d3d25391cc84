// Measures how many messages per second the relay worker stores in the message store
// with their queue rows: 20,000 messages of 2 KB pushed into the relay queue by two
// producer threads (as the I/O threads do), the worker draining as they arrive, until
// the queue is empty. Runs with 1 and 10 recipients per message, on SQLite and, when
// KOVA_TEST_PG names a PostgreSQL server, on PostgreSQL.
//
//   bench_relay_store [--messages N] [--size BYTES] [--no-sync] [--one-by-one]
// --one-by-one commits each batch's rows before the next batch's records are written.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbSchema.h"
#include "log/ServiceLogs.h"
#include "relay/MailRelay.h"
#include "relay/MailRelayQueue.h"
#include "relay/RelayWorker.h"
#include "relay/XdataFileList.h"

namespace {

// Defaults for the run; main overrides them from the flags.
struct Settings {
    int messages = 20000;
    size_t size = 2048;
    bool sync = true;
    bool overlap = true;  // rows committed while the next records are flushed
};

// Headers first, then filler lines varying with n % 97, and the result is cut to exactly size
// bytes; a size smaller than the headers cuts inside them.
std::string Body(size_t size, int n) {
    std::string text = "From: sender@example.com\r\nTo: someone@example.com\r\nSubject: bench " +
                       std::to_string(n) + "\r\nDate: Thu, 3 Dec 2026 10:00:00 +0900\r\n\r\n";
    while (text.size() < size)
        text += "Lorem ipsum dolor sit amet " + std::to_string(n % 97) + "\r\n";
    text.resize(size);
    return text;
}

// The folders, logs and settings the relay is given, as the service gives them.
struct BenchService {
    CServiceFolders folders;
    CServiceLogs logs;
    CServiceSettings settings;
};

// One measurement: a fresh schema, a worker started on it, two producers filling the queue, and a
// wait until the worker reports every message relayed.
void Run(BenchService& service, const char* engine, const std::string& connString,
         const std::string& folder, const Settings& settings, int recipients) {
    {
        CDbAccess db(connString);
        db.Open();
        CreateOrUpgradeSchema(db);
        // The schema is created and the connection closed before the worker starts, so the worker
        // finds the tables ready.
        db.Close();
    }
    // Every message gets the same recipient list, so each yields recipients queue rows.
    std::vector<std::string> rcpts;
    for (int i = 0; i < recipients; ++i)
        rcpts.push_back("user" + std::to_string(i) + "@example.com");

    CMailRelayQueue queue(service.logs);
    CXdataFileList xdata(service.logs, service.settings, queue.Campaigns());
    CRelayWorker::Options options;
    options.syncStore = settings.sync;
    options.overlapCommits = settings.overlap;
    CRelayWorker worker(service.logs, connString, service.folders.campaign, queue, xdata, options);

    // The clock and processor time start before the worker and producers, so both include
    // composing and pushing as well as storing.
    const double cpu0 = bench::CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    worker.Start();
    // Each next++ hands out a distinct number, so the two producers together make exactly messages
    // messages, numbered 0 to messages - 1.
    std::atomic<int> next{0};
    std::atomic<long long> pushDoneNs{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p)
        producers.emplace_back([&] {
            // Each producer has its own CDbAccess, handed to InitializeMessage with the queue's
            // campaigns.
            CDbAccess db(connString);
            for (int n; (n = next++) < settings.messages;) {
                auto relay = std::make_unique<CMailRelay>(service.logs);
                std::string body = Body(settings.size, n);
                // Only messages that come back kReady are pushed; the queue takes ownership of
                // each pushed relay.
                if (relay->InitializeMessage({queue.Campaigns(), &db}, "bench", "127.0.0.1",
                                             "sender@example.com", rcpts, body.data(),
                                             body.size()) == CMailRelay::kReady)
                    queue.Push(std::move(relay));
            }
            // pushDoneNs keeps the finish time of whichever producer ends last: the
            // compare-exchange stores ns only while it is larger, and on failure reloads prev, so
            // the loop stops once a larger value is there.
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
            long long prev = pushDoneNs.load();
            while (ns > prev && !pushDoneNs.compare_exchange_weak(prev, ns)) {
            }
        });
    for (auto& t : producers) t.join();
    // Polled each millisecond; the elapsed time therefore covers pushing and draining up to the
    // last relayed message.
    while (worker.GetRelayedCount() < static_cast<uint64_t>(settings.messages))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Processor time is read before Stop, so the worker's shutdown is not counted.
    const double cpu = bench::CpuSeconds() - cpu0;
    worker.Stop();

    CDbAccess check(connString);
    check.Open();
    // The count returned for 0 is checked against messages × recipients, e.g. 20,000 × 10 =
    // 200,000; any other value flags a mismatch.
    const int rows = check.SendQueueGetCount(0);
    check.Close();
    std::printf(
        "%-10s recipients=%2d messages=%d size=%zu sync=%s overlap=%s: pushed in %.2f s, stored "
        "%.0f msg/s "
        "(%.0f rows/s), %.2f s, cpu %.2f s, peak rss %ld MB, rows %d%s\n",
        engine, recipients, settings.messages, settings.size, settings.sync ? "on" : "off",
        settings.overlap ? "on" : "off", pushDoneNs.load() / 1e9, settings.messages / seconds,
        settings.messages * static_cast<double>(recipients) / seconds, seconds, cpu,
        bench::PeakRssKb() / 1024, rows,
        rows == settings.messages * recipients ? "" : "  ROW COUNT MISMATCH");
    std::fflush(stdout);
    std::error_code ec;
    // Removes that subfolder of the campaign folder so the following Run does not find this run's
    // files there; errors go into ec and are ignored.
    std::filesystem::remove_all(
        service.folders.campaign + "/" + "{63E3F849-267F-4b6b-BC6E-496295D789B3}", ec);
    (void)folder;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        // A flag missing its value falls through to the usage message and exit status 2.
        if (!std::strcmp(argv[i], "--messages") && i + 1 < argc)
            settings.messages = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--size") && i + 1 < argc)
            settings.size = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--no-sync"))
            settings.sync = false;
        else if (!std::strcmp(argv[i], "--one-by-one"))
            settings.overlap = false;
        else {
            std::fprintf(stderr,
                         "usage: %s [--messages N] [--size BYTES] [--no-sync] [--one-by-one]\n",
                         argv[0]);
            return 2;
        }
    }
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("kova-bench-relay-" + std::to_string(getpid())))
            .string();
    // Clears anything left under the same process number before the folders are made.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    BenchService service;
    service.folders.Create(folder);
    service.logs.Open(service.folders.log);

    // Each recipient count runs on its own SQLite file, then, when KOVA_TEST_PG is set, on a fresh
    // PostgreSQL database that is dropped afterwards.
    for (int recipients : {1, 10}) {
        std::string sqlite = folder + "/kova-" + std::to_string(recipients) + ".db";
        Run(service, "SQLite", "sqlite:" + sqlite, folder, settings, recipients);
        if (const char* pg = std::getenv("KOVA_TEST_PG"); pg && *pg) {
            std::string name =
                "kova_bench_" + std::to_string(getpid()) + "_" + std::to_string(recipients);
            std::string conn = bench::PgDatabase(pg, name);
            if (!conn.empty()) Run(service, "PostgreSQL", conn, folder, settings, recipients);
            CDbConnection::Connect(pg, 15)->ExecuteScript("DROP DATABASE IF EXISTS " + name);
        }
    }
    std::filesystem::remove_all(folder);
    return 0;
}
