#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A file that records are only ever appended to, shared by writers in this and
// other processes. Every append runs under an exclusive advisory lock on the file,
// so two writers never interleave, and a failed or short write is cut off again,
// so the file never ends in a partial record that a later record would follow.
class CAppendFile {
public:
    // Which system call failed, for the caller's log context.
    enum class Stage { None, Open, Seek, Write };

    CAppendFile() = default;
    ~CAppendFile();
    CAppendFile(const CAppendFile&) = delete;
    CAppendFile& operator=(const CAppendFile&) = delete;

    // Opens (creating when missing, keeping the content) for appending; errno on failure.
    int Open(const std::string& path);
    // Opens an existing file for appending; ENOENT when there is none.
    int OpenExisting(const std::string& path);
    // Creates the file, which must not exist yet (EEXIST), already size bytes long (zeros
    // that take no disk space), so that its first record starts at offset size. The file
    // appears under its name only with that length, never empty. errno on failure.
    int CreateStartingAt(const std::string& path, int64_t size);
    bool IsOpen() const { return m_fd >= 0; }
    void Close();

    // Appends the bytes as one record and gives the offset of its first byte.
    // On failure: the errno value and the failing stage; the file is unchanged.
    bool Append(const void* data, size_t length, int64_t& position, int& error, Stage& stage);

    // Appends the bytes without the lock or the cut-off: for text logs of this process,
    // whose writers are serialised by the caller. 0 or the errno value of a failed write.
    int Write(const void* data, size_t length);

    // False once the file has been removed (or renamed away) under the open descriptor:
    // what is appended then reaches no file that a reader could open.
    bool IsLinked() const;

    // Flushes appended data to the disk; errno on failure.
    int Sync();

private:
    int m_fd = -1;
};

}  // namespace platform
