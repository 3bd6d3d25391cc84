#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "securepdf/PdatJob.h"

class CServiceLogs;
class CServiceSettings;

// The external programs of the secure-PDF mail and how they are run.
struct PdfPrograms {
    std::string converter = "wkhtmltopdf";
    std::string pdfTool = "qpdf";
    // A converter or tool still running after this is killed and counts as failed.
    std::chrono::milliseconds timeout{120000};
    // All the runs of one job together: the job fails when its time is up.
    std::chrono::milliseconds jobTimeout{300000};
    // The converter takes cover and table-of-contents objects and several pages in one run
    // (a build with its patched toolkit); otherwise each HTML file is converted alone and
    // the PDFs are joined by the PDF tool.
    bool converterTakesObjects = false;
    // Put before the converter's command line so that it runs without any network (empty
    // where this system cannot do that; the converter's own proxy switch still holds).
    std::vector<std::string> networkless;

    // Settings file names "Converter Program", "PDF Tool Program", "PDF Program Timeout"
    // and "PDF Job Timeout" (seconds); by default the programs in the program folder when
    // there, else those on PATH. The converter's build is asked once, here; cancel
    // (optional) ends that question early.
    static PdfPrograms FromSettings(const CServiceSettings& settings,
                                    const std::string& programFolder, const std::string& workFolder,
                                    const std::atomic<bool>* cancel = nullptr);
    // True when the converter says it was built with its patched toolkit; false too when
    // cancel becomes true while it is asked.
    static bool AsksConverterTakesObjects(const std::string& converter,
                                          const std::string& workFolder,
                                          const std::atomic<bool>* cancel = nullptr);
};

// What became of one document.
enum class PdfResult {
    kDone,          // its PDF made (and encrypted when it has a user password)
    kNotConverted,  // the converter or the join failed
    kNotEncrypted,  // made, but the encryption failed: it must not be attached
    kJobTimeOut,    // the job's time ran out
    kStopped,       // the service stops
};

// Renders a document's HTML files into its PDF and encrypts it, all in the work folder (the
// secure-PDF folder, which is also the only folder job HTML may read from). One converter
// serves one job: its time bound starts when it is made.
class CPdfConverter {
public:
    // cancel (optional): when it becomes true, a running program is killed and fails.
    // converterTime (optional) adds up the nanoseconds of its converter runs, for the
    // benchmarks. Failures go to the system error log of logs.
    CPdfConverter(CServiceLogs& logs, PdfPrograms programs, std::string workFolder,
                  const std::atomic<bool>* cancel = nullptr,
                  std::atomic<int64_t>* converterTime = nullptr);

    // Converts the cover (may be empty) and the pages (names in the work folder) into
    // document.pdfName with the document's title, then encrypts it into document.encryptedName when
    // the document has a user password.
    PdfResult RunWkhtmltopdf(CPdfDocument& document, const std::string& coverFile,
                             const std::vector<std::string>& pageFiles);

private:
    bool RenderInOneRun(const CPdfDocument& document, const std::string& coverFile,
                        const std::vector<std::string>& pageFiles);
    bool RenderEachAlone(const CPdfDocument& document, const std::string& coverFile,
                         const std::vector<std::string>& pageFiles);
    // One converter run writing pdfName; a run that ends with 1 after writing a readable
    // PDF (a resource that could not be loaded) counts as done, the load error logged.
    bool Convert(const std::vector<std::string>& args, const std::string& pdfName);
    // Writes joinedName with the document's title as document.pdfName.
    bool SetTitle(const CPdfDocument& document, const std::string& joinedName);
    bool Encrypt(CPdfDocument& document);
    // The PDF tool with a job file (0600, removed after the run) holding jobJson.
    bool RunToolWithJob(const std::string& jobName, const std::string& jobJson);
    bool IsReadablePdf(const std::string& name);
    // Runs argv in the work folder; 0 with its exit status, or the errno value. program is
    // the name its failures are logged under.
    int Run(const std::vector<std::string>& argv, const std::string& program,
            const std::string& outputName, int& exitStatus);
    int RunTool(const std::vector<std::string>& args, const std::string& outputName,
                int& exitStatus);
    PdfResult Failed(PdfResult result) const;
    std::string PathOf(const std::string& name) const { return m_workFolder + "/" + name; }
    void LogError(const char* context, const std::string& text);

    CServiceLogs& m_logs;
    PdfPrograms m_programs;
    std::string m_workFolder;
    const std::atomic<bool>* m_cancel;
    std::atomic<int64_t>* m_converterTime;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_jobTimedOut = false;
};
