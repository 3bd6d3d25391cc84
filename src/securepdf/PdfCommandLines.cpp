/*
 * Turns one CPdfDocument into the argument vectors of the HTML converter and the PDF tool, and
 * into the JSON texts the PDF tool reads to encrypt a PDF or set its title. Both converter
 * builders start from LayoutOptions and then SafetyOptions. The one-run form adds the outline
 * switch, the cover, the table of contents and the pages before the output name; the single-input
 * form adds one HTML file and the output. Every job text put into JSON passes through JsonString.
 */
#include "securepdf/PdfCommandLines.h"

#include <cstdio>

namespace pdfargs {

namespace {

// An option is added only with a value, so an empty job field leaves the converter's own default
// in place; option and value stay two separate elements.
void AddIfGiven(std::vector<std::string>& args, const char* option, const std::string& value) {
    if (value.empty()) return;
    args.emplace_back(option);
    args.push_back(value);
}

}  // namespace

std::vector<std::string> LayoutOptions(const CPdfDocument& document) {
    std::vector<std::string> args;
    // Width and height win only as a pair; a job giving just one of them falls back to the page
    // size, or to nothing.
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
    return {"--proxy",
            "http://127.0.0.1:0",
            "--disable-local-file-access",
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
    // After the global options come the converter's objects in order: the cover when given, a
    // table of contents always, then each page, and the output name last.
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

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string EncryptionJobJson(const CPdfDocument& document, const std::string& pdfName,
                              const std::string& encryptedName) {
    // With no owner password the owner slot gets the user password, so both slots then hold the
    // same text.
    const std::string& owner =
        document.ownerPassword.empty() ? document.userPassword : document.ownerPassword;
    const std::string bits = EncryptionKeyLength(document.encKey);
    // EncryptionKeyLength gives only "128" or "256"; 128 bits is asked for with AES named
    // explicitly, while 256 bits needs no flag.
    const std::string strength =
        bits == "128" ? "\"128bit\": {\"useAes\": \"y\"}" : "\"256bit\": {}";
    return "{\"inputFile\": " + JsonString(pdfName) +
           ", \"outputFile\": " + JsonString(encryptedName) +
           ", \"encrypt\": {\"userPassword\": " + JsonString(document.userPassword) +
           ", \"ownerPassword\": " + JsonString(owner) + ", " + strength + "}}\n";
}

// The title goes in with the "u:" prefix that the tool's JSON version 2 uses for a UTF-8 text
// string, and the trailer's /Root keeps pointing at the existing catalog.
std::string TitleUpdateJson(const std::string& title, const std::string& rootReference) {
    // A new object far above any the converter writes; the tool numbers it anew on output,
    // and writes the trailer's size and identifier itself.
    return "{\"qpdf\": [{\"jsonversion\": 2, \"pushedinheritedpageresources\": false, "
           "\"calledgetallpages\": false, \"maxobjectid\": 0}, "
           "{\"obj:1000000 0 R\": {\"value\": {\"/Title\": " +
           JsonString("u:" + title) +
           "}}, \"trailer\": {\"value\": {\"/Info\": \"1000000 0 R\", \"/Root\": " +
           JsonString(rootReference) + ", \"/Size\": 1}}}]}\n";
}

// Only the first "/Root " is looked at, and it must be followed by digits, one space, digits, one
// space and R. Example: in "<< /Root 3 0 R /Size 9 >>" the loop reads "3 " and then "0 ", stops
// with end on "R", and "3 0 R" is returned. "/Root 3 R" or a trailer cut short gives an empty
// string.
std::string RootReferenceOf(const std::string& shownTrailer) {
    const std::string key = "/Root ";
    const size_t at = shownTrailer.find(key);
    if (at == std::string::npos) return {};
    size_t end = at + key.size();
    int numbers = 0;
    // "N G R": two numbers and the letter R.
    while (end < shownTrailer.size() && numbers < 2) {
        const size_t digits = shownTrailer.find_first_not_of("0123456789", end);
        // A missing number, a number running to the end of the text, or a number followed by
        // anything but one space rejects the whole trailer.
        if (digits == end || digits == std::string::npos || shownTrailer[digits] != ' ') return {};
        ++numbers;
        end = digits + 1;
    }
    if (numbers != 2 || end >= shownTrailer.size() || shownTrailer[end] != 'R') return {};
    return shownTrailer.substr(at + key.size(), end + 1 - at - key.size());
}

std::vector<std::string> JoinArguments(const std::vector<std::string>& parts,
                                       const std::string& joinedName) {
    // The tool starts from an empty document and takes every page of each part in the given order,
    // then "--" and the output name.
    std::vector<std::string> args{"--empty", "--pages"};
    args.insert(args.end(), parts.begin(), parts.end());
    args.insert(args.end(), {"--", joinedName});
    return args;
}

}  // namespace pdfargs
