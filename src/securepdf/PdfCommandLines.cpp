#include "securepdf/PdfCommandLines.h"

namespace pdfargs {

namespace {

void AddIfGiven(std::vector<std::string>& args, const char* option, const std::string& value) {
    if (value.empty()) return;
    args.emplace_back(option);
    args.push_back(value);
}

}  // namespace

std::vector<std::string> LayoutOptions(const CPdfDocument& document) {
    std::vector<std::string> args;
    if (!document.pageWidth.empty() && !document.pageHeight.empty()) {
        args.insert(args.end(),
                    {"--page-width", document.pageWidth, "--page-height", document.pageHeight});
    } else if (!document.pageSize.empty()) {
        // The converter refuses an empty size and writes nothing; without one it uses A4.
        args.insert(args.end(), {"--page-size", document.pageSize});
    }
    AddIfGiven(args, "--margin-bottom", document.marginBottom);
    AddIfGiven(args, "--margin-left", document.marginLeft);
    AddIfGiven(args, "--margin-right", document.marginRight);
    AddIfGiven(args, "--margin-top", document.marginTop);
    AddIfGiven(args, "--title", document.title);
    AddIfGiven(args, "--orientation", document.orientation);
    return args;
}

std::vector<std::string> SafetyOptions(const std::string& allowedFolder) {
    return {"--disable-local-file-access",
            "--allow",
            allowedFolder,
            "--disable-javascript",
            "--load-error-handling",
            "ignore",
            "--load-media-error-handling",
            "ignore"};
}

std::vector<std::string> OneRunArguments(const CPdfDocument& document,
                                         const std::string& allowedFolder,
                                         const std::string& coverFile,
                                         const std::vector<std::string>& pageFiles,
                                         const std::string& pdfName) {
    std::vector<std::string> args{"--quiet"};
    for (auto& part : {LayoutOptions(document), SafetyOptions(allowedFolder)})
        args.insert(args.end(), part.begin(), part.end());
    if (!document.outline) args.emplace_back("--no-outline");
    if (!coverFile.empty()) args.insert(args.end(), {"cover", coverFile});
    args.emplace_back("toc");
    args.insert(args.end(), pageFiles.begin(), pageFiles.end());
    args.push_back(pdfName);
    return args;
}

std::vector<std::string> SingleInputArguments(const CPdfDocument& document,
                                              const std::string& allowedFolder,
                                              const std::string& htmlFile,
                                              const std::string& pdfName) {
    std::vector<std::string> args{"--quiet"};
    for (auto& part : {LayoutOptions(document), SafetyOptions(allowedFolder)})
        args.insert(args.end(), part.begin(), part.end());
    args.push_back(htmlFile);
    args.push_back(pdfName);
    return args;
}

std::string EncryptionKeyLength(const std::string& keyText) {
    // The first of "40", "128", "256" in this order decides; the RC4 forms that "40" and
    // "128" without "AES" once named are written as 128-bit AES.
    if (keyText.find("40") != std::string::npos) return "128";
    if (keyText.find("128") != std::string::npos) return "128";
    if (keyText.find("256") != std::string::npos) return "256";
    return "128";
}

std::vector<std::string> EncryptionArguments(const CPdfDocument& document,
                                             const std::string& pdfName,
                                             const std::string& encryptedName) {
    const std::string& owner =
        document.ownerPassword.empty() ? document.userPassword : document.ownerPassword;
    const std::string bits = EncryptionKeyLength(document.encKey);
    std::vector<std::string> args{"--encrypt", document.userPassword, owner, bits};
    if (bits == "128") args.emplace_back("--use-aes=y");
    args.insert(args.end(), {"--", pdfName, encryptedName});
    return args;
}

std::vector<std::string> JoinArguments(const std::vector<std::string>& parts,
                                       const std::string& joinedName) {
    std::vector<std::string> args{"--empty", "--pages"};
    args.insert(args.end(), parts.begin(), parts.end());
    args.insert(args.end(), {"--", joinedName});
    return args;
}

}  // namespace pdfargs
