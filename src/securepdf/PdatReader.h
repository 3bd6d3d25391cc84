#pragma once
#include <cstdint>
#include <string>

#include "securepdf/PdatJob.h"

class CServiceLogs;

// Why a job file could not be read whole; a job is only ever mailed from a whole file.
enum class PdatReadError {
    kNone,
    kCannotOpen,    // missing, a folder, not readable, or no reader (logged)
    kTooLarge,      // more bytes than the job size limit
    kDocumentType,  // a document type declaration, which job files never carry
    kBrokenOff,     // the file ends before its root element does
    kMalformed,     // not well-formed XML
};

struct PdatReadResult {
    PdatReadError error = PdatReadError::kNone;
    // For a drop line: what was wrong, and where for malformed XML.
    std::string reason;
    bool Whole() const { return error == PdatReadError::kNone; }
};

// Reads the ".pdat" file at job.path into the job, streaming: unknown elements are ignored.
// Texts and CDATA sections of any size are taken as long as the file stays within maxBytes.
// No network, no external entity and no entity expansion. A file that cannot be read whole
// gives the reason; the job then holds a part of it and must not be mailed. A file that
// cannot be opened or a reader that cannot be created is also logged in the system error
// log of logs.
PdatReadResult ParsePDAT(CSecurePdfJob& job, CServiceLogs& logs, uint64_t maxBytes);
