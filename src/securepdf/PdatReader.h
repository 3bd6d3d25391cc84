#pragma once
#include "securepdf/PdatJob.h"

class CServiceLogs;

// Reads the ".pdat" file at job.path into the job, streaming and forgiving: unknown
// elements are ignored, and malformed XML or a document type declaration ends the reading
// with what was read so far. No network, no external entity and no entity expansion.
// False only when the file cannot be opened or the reader cannot be created (logged in the
// system error log of logs).
bool ParsePDAT(CSecurePdfJob& job, CServiceLogs& logs);
