// Measures database-submitted mail: rows of the submission table (an HTML body of 20 KB with
// its plain-text alternative, no attachment) composed, stored with a flush and queued, each
// row deleted with its queue row, by the relay worker's pass as the service runs it (batch
// after batch while they come full). Prints rows composed and queued per second on SQLite
// and, when KOVA_TEST_PG names a PostgreSQL server, on PostgreSQL.
//
//   bench_database_mail [--rows N] [--no-sync]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "BenchSupport.h"
#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbSchema.h"
#include "db/SendMessageRows.h"
#include "log/ServiceLogs.h"
#include "relay/DbMailRelay.h"
#include "relay/MailRelay.h"
#include "relay/MailRelayQueue.h"
#include "relay/RelayWorker.h"
#include "relay/XdataFileList.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    int rows = 20000;
    bool sync = true;
};

// A marketing page of about size bytes, with some non-ASCII text.
std::string Html(size_t size) {
    std::string html = "<html><head><title>Angebote</title></head><body>\n";
    for (int n = 0; html.size() + 40 < size; ++n)
        html += "<tr><td class=\"item\">Artikel " + std::to_string(n) +
                "</td><td>Größe M, Farbe grün</td><td>" + std::to_string(10 + n % 90) +
                ",99 €</td></tr>\n";
    return html + "</body></html>\n";
}

std::string TextOf(const std::string& html) {
    std::string text;
    bool inTag = false;
    for (char c : html) {
        if (c == '<') inTag = true;
        if (!inTag) text += c;
        if (c == '>') inTag = false;
    }
    return text;
}

// The folders, logs and settings the relay is given, as the service gives them.
struct BenchService {
    CServiceFolders folders;
    CServiceLogs logs;
    CServiceSettings settings;
};

void Run(BenchService& service, const char* engine, const std::string& connString,
         const Settings& settings) {
    const std::string campaigns = service.folders.campaign;
    {
        CDbAccess db(connString);
        db.Open();
        CreateOrUpgradeSchema(db);
        SendMessageRow row;
        row.fromName = "Kaufhaus Nord";
        row.fromAddr = "angebote@example.de";
        row.toName = "Jürgen Müller";
        row.toAddr = "juergen@example.de";
        row.subject = "Ihre Angebote der Woche: bis zu 30 % günstiger";
        row.htmlBody = Html(20 * 1024);
        row.textBody = TextOf(row.htmlBody);
        InsertSendMessages(db, row, settings.rows);
        db.Close();
    }

    // The worker runs the pass as the service does; the first call starts the clock and the
    // first call that finds the table empty stops it.
    std::mutex lock;
    std::condition_variable done;
    bool empty = false;
    Clock::time_point started, ended;
    int batches = 0;
    CMailRelayQueue queue(service.logs);
    CXdataFileList xdata(service.logs, service.settings, queue.Campaigns());
    CRelayWorker::Options options;
    options.interval = std::chrono::milliseconds(100);
    options.syncStore = settings.sync;
    CRelayWorker worker(service.logs, connString, campaigns, queue, xdata, options);
    double cpu0 = 0;
    worker.SetDatabaseMailPass([&](CDbAccess& db) {
        if (batches == 0) {
            started = Clock::now();
            cpu0 = bench::CpuSeconds();
        }
        CDbMailRelay relay(service.logs, queue.Campaigns(), campaigns, settings.sync);
        const bool more = relay.RelayBatch(db);
        if (more) {
            ++batches;
        } else {
            std::lock_guard<std::mutex> guard(lock);
            if (!empty && batches > 0) {
                ended = Clock::now();
                empty = true;
                done.notify_all();
            }
        }
        return more;
    });
    worker.Start();
    {
        std::unique_lock<std::mutex> guard(lock);
        done.wait(guard, [&] { return empty; });
    }
    const double cpu = bench::CpuSeconds() - cpu0;
    worker.Stop();
    const double seconds = std::chrono::duration<double>(ended - started).count();

    CDbAccess check(connString);
    check.Open();
    const int queued = check.SendQueueGetCount(0);
    check.Close();
    std::printf(
        "%-10s rows=%d sync=%s: %.0f rows/s composed and queued, %.2f s, %d batches, "
        "cpu %.2f s, peak rss %ld MB, queued %d%s\n",
        engine, settings.rows, settings.sync ? "on" : "off", settings.rows / seconds, seconds,
        batches, cpu, bench::PeakRssKb() / 1024, queued,
        queued == settings.rows ? "" : "  QUEUE COUNT MISMATCH");
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(campaigns + "/{63E3F849-267F-4b6b-BC6E-496295D789B3}", ec);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rows") && i + 1 < argc) {
            settings.rows = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--no-sync")) {
            settings.sync = false;
        } else {
            std::fprintf(stderr, "usage: %s [--rows N] [--no-sync]\n", argv[0]);
            return 2;
        }
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kova-bench-dbmail-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    BenchService service;
    service.folders.Create(folder.string());
    service.logs.Open(service.folders.log);
    service.settings.SetDbVersion(kDbSchemaVersion);

    Run(service, "SQLite", "sqlite:" + (folder / "bench.db").string(), settings);
    if (const char* server = std::getenv("KOVA_TEST_PG"); server && *server) {
        const std::string name = "kova_bench_dbmail_" + std::to_string(getpid());
        const std::string conn = bench::PgDatabase(server, name);
        if (!conn.empty()) {
            Run(service, "PostgreSQL", conn, settings);
            CDbConnection::Connect(server, 15)->ExecuteScript("DROP DATABASE IF EXISTS " + name);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
