#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A new file that is written, flushed to the disk and only then relied upon: uploads that
// a client is told were accepted. Nothing replaces an existing file of the same name.
class CDurableFile {
public:
    CDurableFile() = default;
    // Closes the file; a file neither finished nor discarded stays as it is.
    ~CDurableFile();
    CDurableFile(const CDurableFile&) = delete;
    CDurableFile& operator=(const CDurableFile&) = delete;

    // Creates the file, which must not exist yet; 0 or the errno value.
    int Create(const std::string& path, unsigned mode = 0640);
    bool IsOpen() const { return m_fd >= 0; }
    // Writes all the bytes; 0 or the errno value (the first error stays).
    int Write(const void* data, size_t length);
    // Flushes the content and the folder entry to the disk and closes; 0 or the errno
    // value of the first failure, including one of an earlier Write.
    int Finish();
    // Finish under another name: the file appears there whole or not at all.
    int FinishAs(const std::string& finalPath);
    // Closes and removes the file.
    void Discard();
    const std::string& Path() const { return m_path; }
    uint64_t Written() const { return m_written; }

private:
    int m_fd = -1;
    int m_error = 0;
    uint64_t m_written = 0;
    std::string m_path;
};

// Replaces the content of a small file as a whole: a reader sees the old or the new
// content, never a mix, also after a crash. 0 or the errno value.
int ReplaceFileDurably(const std::string& path, const std::string& content, unsigned mode = 0640);
// Reads a file of at most maxBytes; 0 or the errno value (EFBIG when it is longer).
int ReadSmallFile(const std::string& path, std::string& content, size_t maxBytes);
// Names (without folder) of the regular files of a folder whose names end with suffix.
std::vector<std::string> ListFilesEndingWith(const std::string& folder, const std::string& suffix);
// Removes every entry of a folder (folders with their content) except files whose names
// end with one of the kept suffixes. True when nothing failed; a missing folder is success.
bool RemoveFolderEntriesExcept(const std::string& folder,
                               const std::vector<std::string>& keptSuffixes);

}  // namespace platform
