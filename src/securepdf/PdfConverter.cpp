/*
 * Runs the external converter and PDF tool for one document in the work folder and turns their
 * results into a PdfResult. PdfPrograms::FromSettings resolves both programs, the time bounds and
 * the network-free prefix, and asks the converter once whether it takes objects. CPdfConverter
 * fixes the job's deadline when it is built. RunWkhtmltopdf renders the document either in one run
 * or part by part followed by a join and a title update, then encrypts it. Every program start
 * goes through Run, which cuts each run to the job's remaining time.
 */
#include "securepdf/PdfConverter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "config/IntText.h"
#include "config/ServiceSettings.h"
#include "config/SettingNames.h"
#include "log/ServiceLogs.h"
#include "platform/ChildProcess.h"
#include "platform/DurableFile.h"
#include "platform/ExclusiveFile.h"
#include "platform/Guid.h"
#include "platform/NetworkNamespace.h"
#include "platform/Paths.h"
#include "securepdf/PdfCommandLines.h"

namespace {

constexpr const char* kRunContext = "CSecurePdfMail::RunWkhtmltopdf";
constexpr const char* kProcessContext = "CSecurePdfMail::RunProcess";
// The converter needs no display.
constexpr const char* kHeadless = "QT_QPA_PLATFORM=offscreen";
// What a converter's messages may add to a log line.
constexpr size_t kMaxOutputLogged = 512;

// Each argument is followed by one space for log lines; the trailing space is why the load-error
// line reads "... - output".
std::string Joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += arg + " ";
    return text;
}

// A configured path wins. Otherwise the program beside the service is used when the program folder
// is known and FileExists returns 0 for it. Otherwise the bare name is used, which Run looks up on
// PATH because it holds no '/'.
std::string ProgramOrInstalled(const CServiceSettings& settings, const std::string& setting,
                               const std::string& programFolder, const char* name) {
    std::string configured = settings.FileValue(setting);
    if (!configured.empty()) return configured;
    const std::string beside = programFolder + "/" + name;
    return !programFolder.empty() && platform::FileExists(beside) == 0 ? beside : name;
}

// The PDF tool's results that wrote the output: 0, and 3 (written with warnings).
bool ToolSucceeded(int exitStatus) { return exitStatus == 0 || exitStatus == 3; }

// Example: "report.pdf" with "_e.pdf" gives "report_e.pdf"; a name without ".pdf", such as
// "report", gives the same result, the suffix simply appended.
std::string WithSuffixReplaced(const std::string& name, const std::string& suffix) {
    const std::string pdf = ".pdf";
    const bool endsInPdf =
        name.size() >= pdf.size() && name.compare(name.size() - pdf.size(), pdf.size(), pdf) == 0;
    return (endsInPdf ? name.substr(0, name.size() - pdf.size()) : name) + suffix;
}

}  // namespace

PdfPrograms PdfPrograms::FromSettings(const CServiceSettings& settings,
                                      const std::string& programFolder,
                                      const std::string& workFolder,
                                      const std::atomic<bool>* cancel) {
    PdfPrograms programs;
    const std::string& folder = programFolder;
    programs.converter =
        ProgramOrInstalled(settings, settingname::kConverterProgram, folder, "wkhtmltopdf");
    programs.pdfTool = ProgramOrInstalled(settings, settingname::kPdfToolProgram, folder, "qpdf");
    // A value that parses to zero or less leaves the 120 s and 300 s defaults of PdfPrograms in
    // place.
    const int seconds =
        ParseIntLikeWtoi(settings.FileValue(settingname::kPdfProgramTimeout, "120"));
    if (seconds > 0) programs.timeout = std::chrono::seconds(seconds);
    const int jobSeconds = ParseIntLikeWtoi(settings.FileValue(settingname::kPdfJobTimeout, "300"));
    if (jobSeconds > 0) programs.jobTimeout = std::chrono::seconds(jobSeconds);
    programs.networkless = platform::NetworklessCommandPrefix(workFolder, cancel);
    programs.converterTakesObjects =
        AsksConverterTakesObjects(programs.converter, workFolder, cancel);
    return programs;
}

bool PdfPrograms::AsksConverterTakesObjects(const std::string& converter,
                                            const std::string& workFolder,
                                            const std::atomic<bool>* cancel) {
    // The version text goes to a fresh file under a GUID name, and at most 4096 bytes of it are
    // read. The file is removed whatever happens. A failed or cancelled run leaves the text empty,
    // so the answer is false.
    const std::string outputName = platform::NewBracedGuid() + ".version";
    platform::SpawnOptions options;
    options.workingFolder = workFolder;
    options.searchPath = converter.find('/') == std::string::npos;
    options.outputPath = workFolder + "/" + outputName;
    options.environment = {kHeadless};
    options.ownProcessGroup = true;
    int exitStatus = -1;
    const int error = platform::RunProgramWithTimeout({converter, "--version"}, options,
                                                      std::chrono::seconds(30), cancel, exitStatus);
    std::string version;
    if (error == 0) platform::ReadSmallFile(options.outputPath, version, 4096);
    platform::RemoveFile(options.outputPath);
    return version.find("with patched qt") != std::string::npos;
}

// m_deadline reads m_programs.jobTimeout, which is already set only because m_programs is declared
// before m_deadline in the class.
CPdfConverter::CPdfConverter(CServiceLogs& logs, PdfPrograms programs, std::string workFolder,
                             const std::atomic<bool>* cancel, std::atomic<int64_t>* converterTime)
    : m_logs(logs),
      m_programs(std::move(programs)),
      m_workFolder(std::move(workFolder)),
      m_cancel(cancel),
      m_converterTime(converterTime),
      m_deadline(std::chrono::steady_clock::now() + m_programs.jobTimeout) {}

// A stop outranks a job time-out, and both outrank the step's own failure, since either one can
// make any later step fail.
PdfResult CPdfConverter::Failed(PdfResult result) const {
    if (m_cancel && m_cancel->load()) return PdfResult::kStopped;
    if (m_jobTimedOut) return PdfResult::kJobTimeOut;
    return result;
}

PdfResult CPdfConverter::RunWkhtmltopdf(CPdfDocument& document, const std::string& coverFile,
                                        const std::vector<std::string>& pageFiles) {
    // A PDF left by an interrupted earlier run must not pass for this run's result.
    platform::RemoveFile(PathOf(document.pdfName));
    const bool rendered = m_programs.converterTakesObjects
                              ? RenderInOneRun(document, coverFile, pageFiles)
                              : RenderEachAlone(document, coverFile, pageFiles);
    if (!rendered) return Failed(PdfResult::kNotConverted);
    // Encryption runs only on a rendered PDF; its failure has its own result because the
    // unencrypted PDF must not be attached.
    if (!Encrypt(document)) return Failed(PdfResult::kNotEncrypted);
    return PdfResult::kDone;
}

bool CPdfConverter::RenderInOneRun(const CPdfDocument& document, const std::string& coverFile,
                                   const std::vector<std::string>& pageFiles) {
    return Convert(
        pdfargs::OneRunArguments(document, m_workFolder, coverFile, pageFiles, document.pdfName),
        document.pdfName);
}

bool CPdfConverter::RenderEachAlone(const CPdfDocument& document, const std::string& coverFile,
                                    const std::vector<std::string>& pageFiles) {
    // The cover, when given, becomes the first part: a cover and two pages for report.pdf make
    // report_part_1.pdf to report_part_3.pdf.
    std::vector<std::string> inputs;
    if (!coverFile.empty()) inputs.push_back(coverFile);
    inputs.insert(inputs.end(), pageFiles.begin(), pageFiles.end());
    std::vector<std::string> parts;
    bool converted = true;
    // The loop stops at the first failed conversion; the failed part's name is already in parts,
    // so its leftovers are removed with the rest, joined or not.
    for (size_t i = 0; converted && i < inputs.size(); ++i) {
        parts.push_back(
            WithSuffixReplaced(document.pdfName, "_part_" + std::to_string(i + 1) + ".pdf"));
        converted =
            Convert(pdfargs::SingleInputArguments(document, m_workFolder, inputs[i], parts.back()),
                    parts.back());
    }
    // The join starts from an empty document, without document information: a title is
    // set on the joined PDF, which then becomes the document's.
    const std::string joinedName = document.title.empty()
                                       ? document.pdfName
                                       : WithSuffixReplaced(document.pdfName, "_joined.pdf");
    bool joined = false;
    if (converted) {
        int exitStatus = -1;
        // A stale joined file is removed so that the existence check below tests this run's
        // output.
        platform::RemoveFile(PathOf(joinedName));
        joined = RunTool(pdfargs::JoinArguments(parts, joinedName), "", exitStatus) == 0 &&
                 ToolSucceeded(exitStatus) && platform::FileExists(PathOf(joinedName)) == 0;
        if (!joined) LogError(kRunContext, "PDF join failed: " + Joined(parts));
    }
    for (const std::string& part : parts) platform::RemoveFile(PathOf(part));
    // With a title, the join wrote an intermediate file from which SetTitle writes
    // document.pdfName; the intermediate file is removed either way.
    if (joined && joinedName != document.pdfName) {
        joined = SetTitle(document, joinedName);
        platform::RemoveFile(PathOf(joinedName));
    }
    // After any failure, no PDF is left under the document's name.
    if (!joined) platform::RemoveFile(PathOf(document.pdfName));
    return joined;
}

bool CPdfConverter::Convert(const std::vector<std::string>& args, const std::string& pdfName) {
    // The converter's messages go to pdfName plus ".out". At most 512 bytes are kept for the
    // load-error line, and then the file is removed.
    const std::string outputName = pdfName + ".out";
    int exitStatus = -1;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> argv = m_programs.networkless;
    argv.push_back(m_programs.converter);
    argv.insert(argv.end(), args.begin(), args.end());
    const int error = Run(argv, m_programs.converter, outputName, exitStatus);
    // Time is added for every run, including failed and timed-out ones.
    if (m_converterTime)
        *m_converterTime += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
    std::string output;
    platform::ReadSmallFile(PathOf(outputName), output, kMaxOutputLogged);
    platform::RemoveFile(PathOf(outputName));
    // A start failure, a time-out or a stop fails without looking at any file, and exit status 0
    // still needs the output to exist.
    if (error != 0) return false;
    if (exitStatus == 0) return platform::FileExists(PathOf(pdfName)) == 0;
    // Any other exit status is accepted only when the output exists and the PDF tool can count its
    // pages; otherwise the output is removed.
    if (platform::FileExists(PathOf(pdfName)) == 0 && IsReadablePdf(pdfName)) {
        // Written although a resource could not be loaded (a refused local file, a remote
        // image without network): the document goes out without it.
        LogError(kRunContext, "PDF load error: " + Joined(args) + "- " + output);
        return true;
    }
    LogError(kRunContext, "PDF error: " + Joined(args));
    platform::RemoveFile(PathOf(pdfName));
    return false;
}

bool CPdfConverter::SetTitle(const CPdfDocument& document, const std::string& joinedName) {
    // The joined file's trailer is printed into a file and at most 4096 bytes are read from it. A
    // failed run leaves the trailer empty, RootReferenceOf then gives nothing, and no update is
    // attempted.
    const std::string trailerName = WithSuffixReplaced(document.pdfName, "_trailer.out");
    int exitStatus = -1;
    std::string trailer;
    if (RunTool({"--show-object=trailer", "--", joinedName}, trailerName, exitStatus) == 0 &&
        ToolSucceeded(exitStatus))
        platform::ReadSmallFile(PathOf(trailerName), trailer, 4096);
    platform::RemoveFile(PathOf(trailerName));
    const std::string root = pdfargs::RootReferenceOf(trailer);
    const std::string updateName = WithSuffixReplaced(document.pdfName, "_title.json");
    // A leftover update file is removed first, so the new file can be created in its place.
    platform::RemoveFile(PathOf(updateName));
    // Each step runs only when the one before it worked: a catalog reference found, the 0600
    // update file written, the tool writing document.pdfName from joinedName, and that file
    // existing afterwards.
    const bool titled =
        !root.empty() &&
        platform::CreateNewFile(PathOf(updateName), pdfargs::TitleUpdateJson(document.title, root),
                                0600) == 0 &&
        RunTool({joinedName, "--update-from-json=" + updateName, "--", document.pdfName}, "",
                exitStatus) == 0 &&
        ToolSucceeded(exitStatus) && platform::FileExists(PathOf(document.pdfName)) == 0;
    platform::RemoveFile(PathOf(updateName));
    if (!titled) LogError(kRunContext, "PDF title could not be set: " + document.pdfName);
    return titled;
}

bool CPdfConverter::Encrypt(CPdfDocument& document) {
    // Without a user password nothing is encrypted, encryptedName is left as it is, and the plain
    // PDF counts as done.
    if (document.userPassword.empty()) return true;
    document.encryptedName = WithSuffixReplaced(document.pdfName, "_e.pdf");
    platform::RemoveFile(PathOf(document.encryptedName));
    // The passwords reach the tool in a job file only this account can read, never in its
    // command line where every process list would show them.
    const bool encrypted = RunToolWithJob(WithSuffixReplaced(document.pdfName, "_e.json"),
                                          pdfargs::EncryptionJobJson(document, document.pdfName,
                                                                     document.encryptedName)) &&
                           platform::FileExists(PathOf(document.encryptedName)) == 0;
    // A partial encrypted file is removed, so only a complete one is ever left under
    // encryptedName.
    if (!encrypted) {
        platform::RemoveFile(PathOf(document.encryptedName));
        LogError(kRunContext, "PDF encryption failed (" + document.pdfName + ").");
    }
    return encrypted;
}

bool CPdfConverter::RunToolWithJob(const std::string& jobName, const std::string& jobJson) {
    // The job file is removed before it is created and again after the run, so the passwords it
    // holds stay on disk only while the tool runs.
    platform::RemoveFile(PathOf(jobName));
    int exitStatus = -1;
    const bool done = platform::CreateNewFile(PathOf(jobName), jobJson, 0600) == 0 &&
                      RunTool({"--job-json-file=" + jobName}, "", exitStatus) == 0 &&
                      ToolSucceeded(exitStatus);
    platform::RemoveFile(PathOf(jobName));
    return done;
}

bool CPdfConverter::IsReadablePdf(const std::string& name) {
    int exitStatus = -1;
    // Counting the pages makes the tool parse the file, and that is the test of a readable PDF
    // here; the count itself is discarded.
    return RunTool({"--show-npages", "--", name}, "", exitStatus) == 0 && ToolSucceeded(exitStatus);
}

int CPdfConverter::RunTool(const std::vector<std::string>& args, const std::string& outputName,
                           int& exitStatus) {
    std::vector<std::string> argv{m_programs.pdfTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, m_programs.pdfTool, outputName, exitStatus);
}

int CPdfConverter::Run(const std::vector<std::string>& argv, const std::string& program,
                       const std::string& outputName, int& exitStatus) {
    // exitStatus is reset first, so a run that never starts reports -1.
    exitStatus = -1;
    platform::SpawnOptions options;
    options.workingFolder = m_workFolder;
    options.searchPath = argv.front().find('/') == std::string::npos;
    // Without an output name the program's output is dropped; with one it goes to that file in the
    // work folder.
    if (outputName.empty())
        options.discardOutput = true;
    else
        options.outputPath = PathOf(outputName);
    options.environment = {kHeadless};
    // Whatever the program starts ends with it, at its time-out and at the stop too.
    options.ownProcessGroup = true;
    // The program's own bound, cut to what is left of the job's.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_deadline - std::chrono::steady_clock::now());
    // Example: with a 300 s job, a 120 s program bound and 250 s already used, left is 50 s and
    // the run is bounded by 50 s. A time-out then counts against the job rather than the program.
    const bool jobBound = left <= m_programs.timeout;
    // Once the job's time is spent, no program is started, and each later step fails at once as a
    // job time-out.
    if (left.count() <= 0) {
        m_jobTimedOut = true;
        return ETIMEDOUT;
    }
    const int error = platform::RunProgramWithTimeout(
        argv, options, std::min(left, m_programs.timeout), m_cancel, exitStatus);
    if (error == ETIMEDOUT && jobBound) {
        m_jobTimedOut = true;
        char text[512];
        std::snprintf(
            text, sizeof text, "'%s' was killed when the job's %lld s were up.", program.c_str(),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(m_programs.jobTimeout).count()));
        LogError(kProcessContext, text);
    } else if (error == ETIMEDOUT) {
        char text[512];
        std::snprintf(
            text, sizeof text, "'%s' was killed after %lld s.", program.c_str(),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(m_programs.timeout).count()));
        LogError(kProcessContext, text);
    } else if (error != 0 && error != ECANCELED) {
        LogError(kProcessContext, "'" + program + "': " + platform::SystemErrorText(error));
    }
    return error;
}

void CPdfConverter::LogError(const char* context, const std::string& text) {
    // Every failure goes to the system error log, with the context naming the step that failed.
    m_logs.SysErr().WriteText(context, text.c_str());
}
