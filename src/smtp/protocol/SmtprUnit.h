#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

class CSmtprSession;
class CSmtprReply;

// Decides, without any I/O, when the bytes a connection has gathered form one complete
// unit for the session's state, and where the limits of the receiver apply.
//
// Use, after every read (buffer = the gathered bytes, without the NUL):
//   for (;;) {
//       auto r = scanner.Scan(session, buffer);
//       NeedMore:     erase r.dropFront bytes from the front, then read on;
//       Unit:         the first r.length bytes are the unit: append a NUL, build the request
//                     with UnitRequestLength(), Dispatch, write the reply, erase the
//                     r.length bytes (and the NUL); what is left is the start of the next unit;
//       LineTooLong:  SetLineTooLong(), write the reply, close (IsCloseRequested() is true);
//       BodyTooLarge: erase r.length bytes, SetBodyTooLarge(session, reply, r.bodyBytes),
//                     write the reply, go on;
//       BodyPart:     hand the first r.length bytes to session.bodySink, erase them, go on
//                     (a streamed body ends with a Unit of length 0).
//   }
// The scanner keeps only bookkeeping between calls (how far a DATA body was searched, whether
// an oversized body is being discarded); it forgets it whenever it returns a unit or a refusal.
class CSmtprUnitScanner {
public:
    // Longest command or AUTH response line, CR LF included. A command line is the bytes up
    // to its first CR LF; what follows it is the next unit (pipelining).
    static constexpr size_t kMaxCommandLine = 4096;

    enum class Verdict { NeedMore, Unit, LineTooLong, BodyTooLarge, BodyPart };
    struct Result {
        Verdict verdict = Verdict::NeedMore;
        size_t length = 0;       // Unit, BodyTooLarge, BodyPart: bytes from the front it takes
        size_t dropFront = 0;    // NeedMore: bytes the caller drops before reading on
        uint64_t bodyBytes = 0;  // BodyTooLarge: size of the refused body
    };

    Result Scan(const CSmtprSession& session, std::string_view buffer);
    void Reset();

    // Limit of a DATA body; by default the session's settings' MaxMessageSize, read at the
    // start of each body. This is the one check of the limit: an oversized body is never
    // buffered whole and never reaches the body handler.
    void SetMaxMessageSize(uint32_t bytes) {
        m_maxOverride = bytes;
        m_hasOverride = true;
    }

    // The rest of the DATA body being received is dropped as it arrives (the service is short
    // of memory); its end is reported as BodyTooLarge, which the caller answers as it sees fit.
    void DiscardBody() {
        m_bodyStarted = true;
        m_discarding = true;
    }

    // Body bytes dropped so far while discarding an oversized body.
    uint64_t DiscardedBytes() const { return m_discarded; }

private:
    Result ScanDataBody(const CSmtprSession& session, std::string_view buffer);
    Result Finish(Verdict verdict, size_t length, uint64_t bodyBytes = 0);

    size_t m_scanned = 0;     // bytes of the buffer already searched for the body end
    uint64_t m_streamed = 0;  // bytes of a streamed body handed to its sink so far
    bool m_discarding = false;
    uint64_t m_discarded = 0;
    uint32_t m_maxBody = 0;
    bool m_bodyStarted = false;
    bool m_hasOverride = false;
    uint32_t m_maxOverride = 0;
};

// How a DATA body ends on the wire. Every body ends with CR LF "." CR LF, which is no part of
// it; the dot line alone right after the 354 reply ends the empty body, a message of no bytes
// and so without a header. The body handler refuses a body of no bytes as an invalid header.
constexpr std::string_view kDataBodyEnd = "\r\n.\r\n";
constexpr std::string_view kEmptyDataBody = ".\r\n";

// The message bytes of a complete DATA unit of unitLength bytes (counted up to its first NUL):
// the unit without kDataBodyEnd; none for the empty body, nor for any unit shorter than the end.
uint32_t DataBodyLength(uint32_t unitLength);

// The request length of a unit: all its bytes for a body of DataTransfer or XdataTransfer
// (an XDATA body is binary; a DATA body with a NUL byte must reach its handler whole to be
// refused, not cut at the NUL), else the length of the text up to its first NUL byte.
uint32_t UnitRequestLength(const CSmtprSession& session, const char* unit, size_t unitLength);

// 500 for a line over the limit; the session asks to be closed after the reply.
void SetLineTooLong(CSmtprSession& session, CSmtprReply& reply);
// 552 after an oversized DATA body has ended; the transaction ends and nothing is queued.
void SetBodyTooLarge(CSmtprSession& session, CSmtprReply& reply, uint64_t bodyBytes);
