#pragma once
#include <string>
#include <vector>

#include "securepdf/PdatJob.h"

// The argument vectors of the HTML converter and the PDF tool for one document. The values
// of page size, margins, title and orientation go to the converter as the job wrote them,
// each as one argument, so no job text is ever read as an option's syntax.
namespace pdfargs {

// Page size or width and height, margins, title and orientation.
std::vector<std::string> LayoutOptions(const CPdfDocument& document);
// Job HTML reads no local file outside allowedFolder, runs no script and reaches no
// network: every request goes to a proxy at a port that no connection can reach (port 0),
// whatever the environment's proxy variables say. A resource that cannot be loaded does not
// stop the conversion.
std::vector<std::string> SafetyOptions(const std::string& allowedFolder);
// A converter that takes cover and table-of-contents objects: every page in one run.
std::vector<std::string> OneRunArguments(const CPdfDocument& document,
                                         const std::string& allowedFolder,
                                         const std::string& coverFile,
                                         const std::vector<std::string>& pageFiles,
                                         const std::string& pdfName);
// A converter that takes one input document per run: one HTML file into one PDF.
std::vector<std::string> SingleInputArguments(const CPdfDocument& document,
                                              const std::string& allowedFolder,
                                              const std::string& htmlFile,
                                              const std::string& pdfName);

// The PDF tool's job (its JSON job file) encrypting pdfName into encryptedName, user
// password in the user slot and owner password (the user password when empty) in the owner
// slot. In a job file every password the PDF format allows arrives as it is, whatever it
// starts with or holds (a "-", a line break), which no command line can promise. Weak RC4
// forms and unknown key texts become 128-bit AES; a key text with "256" (and neither "40"
// nor "128") gives 256-bit AES.
std::string EncryptionJobJson(const CPdfDocument& document, const std::string& pdfName,
                              const std::string& encryptedName);
// The PDF tool's update (its "update from JSON" input) that gives a PDF whose catalog is
// the object rootReference ("N G R") a document information dictionary with the title.
std::string TitleUpdateJson(const std::string& title, const std::string& rootReference);
// The catalog's reference ("N G R") in the trailer as the PDF tool shows it; empty if none.
std::string RootReferenceOf(const std::string& shownTrailer);
// text as a JSON string, quotes included.
std::string JsonString(const std::string& text);
// The key length the key text selects ("128" or "256").
std::string EncryptionKeyLength(const std::string& keyText);
// The PDF tool joining PDFs in order into one.
std::vector<std::string> JoinArguments(const std::vector<std::string>& parts,
                                       const std::string& joinedName);

}  // namespace pdfargs
