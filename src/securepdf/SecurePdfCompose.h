#pragma once
#include <string>

#include "securepdf/PdatJob.h"

class CMimeBufferOutput;

// Composes one copy of a secure-PDF job's mail under the message identifier of that copy
// (in Message-ID, X-KOVA-MsgID and the tracking image): sender, To and Cc entries, the job's
// extra headers, the bodies with the tracking image, and one attachment per document from
// the work folder (its encrypted PDF when it has one). True when composed; otherwise error
// says why.
bool ComposeSecurePdfMessage(const CSecurePdfJob& job, const std::string& messageId,
                             const std::string& workFolder, CMimeBufferOutput& output,
                             std::string& error);

// The tracking image appended to the bodies, or empty without trace URL or campaign.
std::string TrackingImage(const CSecurePdfJob& job, const std::string& messageId);
