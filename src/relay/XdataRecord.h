#pragma once
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// The records of an uploaded XDATA batch file, one after the other without padding:
//   0    258  envelope sender, UTF-16LE, NUL-terminated (at most 128 code units)
//   258  258  envelope recipient, the same
//   516    4  message size in bytes (little-endian)
//   520    4  compressed size in bytes (little-endian)
//   524       the message compressed with zlib compress (one RFC 1950 stream)
namespace xdata {

constexpr size_t kHeaderSize = 524;
constexpr size_t kAddressBytes = 258;
constexpr size_t kMaxAddressUnits = 128;

// Appends one record of a message to out. False (out unchanged) when an address has more
// than 128 UTF-16 code units or is not UTF-8, or the message does not compress.
bool AppendRecord(std::string& out, const std::string& sender, const std::string& recipient,
                  const char* message, size_t length);

struct Record {
    std::string sender;     // UTF-8; empty when the field does not convert
    std::string recipient;  // UTF-8, as written (not yet checked as an address)
    uint32_t size = 0;
    std::vector<unsigned char> compressed;
    uint64_t end = 0;  // offset of the byte after the record
};

// Reads whole records from an offset on. A record that runs past the end of the file is
// cut off: it and anything after it cannot be read.
class CRecordReader {
public:
    bool Open(const std::string& path, uint64_t offset);
    bool Next(Record& record);

private:
    std::ifstream m_in;
    uint64_t m_fileSize = 0;
    uint64_t m_offset = 0;
};

// Inflates a record's message into message (size bytes, then a NUL that is not counted).
// False when it does not inflate, or claims more than maxSize bytes or more than zlib can
// make of its compressed bytes.
bool InflateRecord(const Record& record, uint32_t maxSize, std::vector<char>& message,
                   size_t& length);

}  // namespace xdata
