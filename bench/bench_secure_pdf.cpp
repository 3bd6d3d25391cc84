// Secure-PDF jobs through the worker pool with the installed converter and PDF tool: 50 jobs
// of one document with three pages and five recipients each, on SQLite. Prints jobs and
// queued messages per second, the share of the workers' time spent in the converter and the
// processor time per page.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "db/DbAccess.h"
#include "db/DbSchema.h"
#include "log/ServiceLogs.h"
#include "platform/CpuTime.h"
#include "relay/CampaignCache.h"
#include "securepdf/PdfConverter.h"
#include "securepdf/SecurePdfMail.h"

namespace {

// 50 jobs of 3 pages give 150 pages in all, the divisor of the per-page processor time.
constexpr int kJobs = 50;
constexpr int kPages = 3;
constexpr int kRecipients = 5;

// One job file's XML: sender, subject, a body in CDATA, kRecipients recipients and a
// password-protected A4 document.
std::string Job(int n) {
    std::string xml = "<job><fromaddress>bench@example.com</fromaddress><subject>Statement " +
                      std::to_string(n) +
                      "</subject><bodytext><![CDATA[Your statement is attached.]]></bodytext>"
                      "<tolist>";
    for (int r = 0; r < kRecipients; ++r)
        xml += "<item><address>user" + std::to_string(r) + "@example.com</address><name>User " +
               std::to_string(r) + "</name></item>";
    xml +=
        "</tolist><pdfdoc><filename>statement.pdf</filename><pagesize>A4</pagesize>"
        "<userpassword>pw</userpassword>";
    // One <toc> element per page, each an HTML page in CDATA with a heading and a 30-row table;
    // days run 1 to 28 through row % 28 + 1.
    for (int p = 1; p <= kPages; ++p) {
        xml += "<toc><![CDATA[<html><body><h1>Statement " + std::to_string(n) + ", page " +
               std::to_string(p) + "</h1><table>";
        for (int row = 0; row < 30; ++row)
            xml += "<tr><td>2026-12-" + std::to_string(row % 28 + 1) + "</td><td>Item " +
                   std::to_string(row) + "</td><td>" + std::to_string(row * 17 % 1000) +
                   ".00</td></tr>";
        xml += "</table></body></html>]]></toc>";
    }
    return xml + "</pdfdoc></job>";
}

}  // namespace

int main() {
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("kova-bench-pdf-" + std::to_string(getpid())))
            .string();
    // Clears anything left under the same process number.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    CServiceFolders folders;
    folders.Create(folder);
    CServiceLogs logs;
    logs.Open(folders.log);
    CServiceSettings settings;
    const std::string connString = "sqlite:" + folder + "/kova.db";
    CCampaignCache campaigns(logs);
    {
        CDbAccess db(connString);
        db.Open();
        CreateOrUpgradeSchema(db);
        db.Close();
    }
    // All job files are written before the pool exists, so the first dispatch finds every job;
    // each temporary stream flushes and closes at the end of its statement.
    for (int n = 0; n < kJobs; ++n)
        std::ofstream(folders.securePdf + "/job" + std::to_string(n) + ".pdat") << Job(n);

    CSecurePdfMail::Options options = CSecurePdfMail::Options::For(folders, connString);
    // Asked before the clock starts, as the service asks once.
    options.programs = PdfPrograms::FromSettings(settings, folders.program, options.folder);
    const auto started = std::chrono::steady_clock::now();
    // Measured with child processes included, so the converter and PDF tool runs count toward cpu.
    const auto cpuBefore = platform::CpuTimeWithChildren();
    double seconds = 0;
    int workers = 0;
    uint64_t stored = 0;
    double converter = 0;
    {
        CSecurePdfMail mail(options, logs, settings, campaigns);
        workers = mail.GetWorkerCount();
        // The relay worker dispatches every 3 s; here as soon as the workers can take more.
        while (mail.FinishedJobs() < static_cast<uint64_t>(kJobs)) {
            // Offers pending jobs every 50 ms until the pool reports all kJobs finished.
            mail.DispatchPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        stored = mail.StoredMessages();
        converter = std::chrono::duration<double>(mail.ConverterTime()).count();
    }
    const double cpu =
        std::chrono::duration<double>(platform::CpuTimeWithChildren() - cpuBefore).count();
    std::printf(
        "secure PDF: %d jobs (1 document, %d pages, %d recipients), %d workers, %u processors\n",
        kJobs, kPages, kRecipients, workers, std::thread::hardware_concurrency());
    std::printf("  %.1f s: %.2f jobs/s, %.2f messages queued/s (%llu stored)\n", seconds,
                kJobs / seconds, stored / seconds, static_cast<unsigned long long>(stored));
    // The share is converter time over seconds × workers: 30 s of converter time in a 10 s run
    // with 4 workers is 75 %.
    std::printf("  converter: %.1f s in all, %.0f %% of the workers' time, %.2f s per job\n",
                converter, 100.0 * converter / (seconds * workers), converter / kJobs);
    // Divided by kJobs × kPages, 150 pages.
    std::printf("  CPU (service and its programs): %.1f s, %.3f s per page\n", cpu,
                cpu / (kJobs * kPages));
    std::filesystem::remove_all(folder);
    return 0;
}
