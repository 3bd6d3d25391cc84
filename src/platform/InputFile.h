#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A file opened for reading in pieces, for readers that stream (the XML reader of the
// secure-PDF jobs). Closed by the destructor.
class CInputFile {
public:
    CInputFile() = default;
    ~CInputFile();
    CInputFile(const CInputFile&) = delete;
    CInputFile& operator=(const CInputFile&) = delete;

    // 0 or the errno value; a folder is refused (EISDIR).
    int Open(const std::string& path);
    // Up to size bytes; the count read (0 at the end) or -1 on an error.
    long Read(char* buffer, size_t size);
    // Up to size bytes at offset, without moving the read position; as Read.
    long ReadAt(char* buffer, size_t size, int64_t offset);
    void Close();

private:
    int m_fd = -1;
};

// Reads length bytes at offset of the regular file at path into content, fewer only where
// the file ends first. 0, or the errno value (ENOENT when the file or its folder is missing;
// content is then empty).
int ReadFileAt(const std::string& path, int64_t offset, size_t length, std::string& content);

}  // namespace platform
