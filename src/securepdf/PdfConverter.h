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
    // The converter takes cover and table-of-contents objects and several pages in one run
    // (a build with its patched toolkit); otherwise each HTML file is converted alone and
    // the PDFs are joined by the PDF tool.
    bool converterTakesObjects = false;

    // Settings file names "Converter Program", "PDF Tool Program" and "PDF Program Timeout"
    // (seconds); by default the programs in the program folder when there, else those on
    // PATH. The converter's build is asked once, here.
    static PdfPrograms FromSettings(const CServiceSettings& settings,
                                    const std::string& programFolder,
                                    const std::string& workFolder);
    // True when the converter says it was built with its patched toolkit.
    static bool AsksConverterTakesObjects(const std::string& converter,
                                          const std::string& workFolder);
};

// Renders a document's HTML files into its PDF and encrypts it, all in the work folder (the
// secure-PDF folder, which is also the only folder job HTML may read from).
class CPdfConverter {
public:
    // cancel (optional): when it becomes true, a running program is killed and fails.
    // converterTime (optional) adds up the nanoseconds of its converter runs, for the
    // benchmarks. Failures go to the system error log of logs.
    CPdfConverter(CServiceLogs& logs, PdfPrograms programs, std::string workFolder,
                  const std::atomic<bool>* cancel = nullptr,
                  std::atomic<int64_t>* converterTime = nullptr);

    // Converts the cover (may be empty) and the pages (names in the work folder) into
    // document.pdfName, then encrypts it into document.encryptedName when the document has
    // a user password. False when no PDF was made; with encryptionFailed set when a PDF
    // was made but could not be encrypted (it is then no attachment).
    bool RunWkhtmltopdf(CPdfDocument& document, const std::string& coverFile,
                        const std::vector<std::string>& pageFiles, bool& encryptionFailed);

private:
    bool RenderInOneRun(const CPdfDocument& document, const std::string& coverFile,
                        const std::vector<std::string>& pageFiles);
    bool RenderEachAlone(const CPdfDocument& document, const std::string& coverFile,
                         const std::vector<std::string>& pageFiles);
    // One converter run writing pdfName; a run that ends with 1 after writing a readable
    // PDF (a resource that could not be loaded) counts as done, the load error logged.
    bool Convert(const std::vector<std::string>& args, const std::string& pdfName);
    bool Encrypt(CPdfDocument& document);
    bool IsReadablePdf(const std::string& name);
    // Runs a program in the work folder; 0 with its exit status, or the errno value.
    int Run(const std::string& program, const std::vector<std::string>& args,
            const std::string& outputName, int& exitStatus);
    std::string PathOf(const std::string& name) const { return m_workFolder + "/" + name; }
    void LogError(const char* context, const std::string& text);

    CServiceLogs& m_logs;
    PdfPrograms m_programs;
    std::string m_workFolder;
    const std::atomic<bool>* m_cancel;
    std::atomic<int64_t>* m_converterTime;
};
