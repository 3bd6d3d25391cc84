#pragma once
#include <cstddef>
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
    void Close();

private:
    int m_fd = -1;
};

}  // namespace platform
