#pragma once

// The sender program's exit statuses: the sender sets them, the service's launcher reads
// them to tell a sender that failed from one that had nothing to do.
enum SenderExitStatus {
    kSenderDone = 0,
    kSenderFailed = 1,  // the database, the settings or the stop semaphore failed
    kSenderUsage = 2,
    // Another sender holds the campaign's lease: this one sent nothing.
    kSenderCampaignHeld = 3,
    // The lease was lost while sending (taken over, or not renewed in time): the sender
    // stopped before its next message.
    kSenderLeaseLost = 4,
};
