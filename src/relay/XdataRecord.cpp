/*
 * Writes and reads the records of XDATA batch files. AppendRecord puts both addresses into fixed
 * UTF-16LE header fields and compresses the message with zlib. CRecordReader walks a file record
 * by record from an offset, checking that each header and body fits in the bytes that remain.
 * InflateRecord turns a read record back into a NUL-terminated message within size bounds.
 * Record.end gives the offset just past each record, so a caller can resume reading there.
 */
#include "relay/XdataRecord.h"

#include <zlib.h>

#include <new>

#include "platform/CodePage.h"

namespace xdata {

namespace {

// The largest ratio of inflated to deflated bytes zlib can produce; a record that claims
// more is damaged and is not given that much memory.
constexpr uint64_t kMaxInflateRatio = 1032;

uint32_t ReadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(unsigned char* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// A NUL-terminated UTF-16LE field of the header as UTF-8; empty when it does not convert.
std::string Utf16FieldToUtf8(const unsigned char* field) {
    size_t units = 0;
    while (units * 2 + 1 < kAddressBytes && (field[units * 2] | field[units * 2 + 1]) != 0) ++units;
    if (units == 0) return {};
    std::string out;
    const std::string_view text(reinterpret_cast<const char*>(field), units * 2);
    if (!platform::ConvertCharset(text, "UTF-16LE", "UTF-8", out)) return {};
    return out;
}

bool Utf8ToField(const std::string& text, unsigned char* field) {
    std::string utf16;
    if (!text.empty() && !platform::ConvertCharset(text, "UTF-8", "UTF-16LE", utf16)) return false;
    // 128 units fill 256 bytes. Because the header starts zero-filled, bytes 256 and 257 stay zero
    // and end the field; an empty text leaves the whole field zero.
    if (utf16.size() > kMaxAddressUnits * 2) return false;
    std::copy(utf16.begin(), utf16.end(), field);
    return true;
}

}  // namespace

bool AppendRecord(std::string& out, const std::string& sender, const std::string& recipient,
                  const char* message, size_t length) {
    // Both size fields are 32 bits wide, so a longer message cannot be described.
    if (length > UINT32_MAX) return false;
    unsigned char header[kHeaderSize] = {};
    if (!Utf8ToField(sender, header) || !Utf8ToField(recipient, header + kAddressBytes))
        return false;
    // compressBound gives the worst-case output size, so compress always has room, and it updates
    // compressedLength to the bytes actually written.
    std::vector<unsigned char> compressed(compressBound(static_cast<uLong>(length)));
    uLongf compressedLength = compressed.size();
    if (compress(compressed.data(), &compressedLength, reinterpret_cast<const Bytef*>(message),
                 static_cast<uLong>(length)) != Z_OK)
        return false;
    WriteLe32(header + 2 * kAddressBytes, static_cast<uint32_t>(length));
    WriteLe32(header + 2 * kAddressBytes + 4, static_cast<uint32_t>(compressedLength));
    // Nothing is appended until every step has succeeded, so out is unchanged on any failure.
    out.append(reinterpret_cast<const char*>(header), kHeaderSize);
    out.append(reinterpret_cast<const char*>(compressed.data()), compressedLength);
    return true;
}

bool CRecordReader::Open(const std::string& path, uint64_t offset) {
    m_in.open(path, std::ios::binary);
    if (!m_in) return false;
    m_in.seekg(0, std::ios::end);
    m_fileSize = static_cast<uint64_t>(m_in.tellg());
    // An offset past the end is clamped to the file size, so the first Next finds no record
    // instead of seeking beyond the file.
    m_offset = offset > m_fileSize ? m_fileSize : offset;
    m_in.seekg(static_cast<std::streamoff>(m_offset));
    return static_cast<bool>(m_in);
}

bool CRecordReader::Next(Record& record) {
    unsigned char header[kHeaderSize];
    // Only whole records are reported. For example, with 600 bytes left, a header claiming 100
    // compressed bytes needs 624 and is refused.
    if (m_fileSize - m_offset < kHeaderSize) return false;
    if (!m_in.read(reinterpret_cast<char*>(header), kHeaderSize)) return false;
    const uint32_t compressedSize = ReadLe32(header + 2 * kAddressBytes + 4);
    if (compressedSize > m_fileSize - m_offset - kHeaderSize) return false;
    record.compressed.resize(compressedSize);
    if (compressedSize > 0 &&
        !m_in.read(reinterpret_cast<char*>(record.compressed.data()), compressedSize))
        return false;
    record.sender = Utf16FieldToUtf8(header);
    record.recipient = Utf16FieldToUtf8(header + kAddressBytes);
    record.size = ReadLe32(header + 2 * kAddressBytes);
    m_offset += kHeaderSize + compressedSize;
    record.end = m_offset;
    return true;
}

bool InflateRecord(const Record& record, uint32_t maxSize, std::vector<char>& message,
                   size_t& length) {
    const uint64_t compressedSize = record.compressed.size();
    // For example, 10 compressed bytes allow at most 1032*10+64 = 10384 bytes, so a damaged size
    // field cannot demand a huge buffer.
    if (record.size > maxSize || record.size > kMaxInflateRatio * compressedSize + 64) return false;
    try {
        message.resize(static_cast<size_t>(record.size) + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uLongf inflated = record.size + 1;
    if (uncompress(reinterpret_cast<Bytef*>(message.data()), &inflated, record.compressed.data(),
                   static_cast<uLong>(compressedSize)) != Z_OK)
        return false;
    // Caps length at the claimed size, so the terminating NUL always lands inside the buffer even
    // when zlib filled the spare byte.
    length = inflated < message.size() ? inflated : message.size() - 1;
    message[length] = '\0';
    return true;
}

}  // namespace xdata
