#pragma once
#include <string>

#include "securepdf/PdatJob.h"

class CMimeBufferOutput;

// Composes the mail of a secure-PDF job: sender, To and Cc entries, the job's extra headers
// with its message identifier (a new one when the job has none, kept in job.id), the bodies
// with the tracking image, and one attachment per document from the work folder (its
// encrypted PDF when it has one). True when composed; otherwise error says why.
bool ComposeSecurePdfMessage(CSecurePdfJob& job, const std::string& workFolder,
                             CMimeBufferOutput& output, std::string& error);

// The tracking image appended to the bodies, or empty without trace URL or campaign.
std::string TrackingImage(const CSecurePdfJob& job);
