#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Reads lines from a file descriptor (standard input by default) in a way that another
// thread can cancel. A line is returned with its line end ("\n" or "\r\n") included, as a
// console read returns it; a line longer than the limit keeps only its first maxChars
// characters plus a marker, so it can never equal a short command and memory stays bounded.
class CConsoleInput {
public:
    enum class Result { Line, End, Cancelled };

    explicit CConsoleInput(int fd = 0);
    ~CConsoleInput();
    CConsoleInput(const CConsoleInput&) = delete;
    CConsoleInput& operator=(const CConsoleInput&) = delete;

    // Blocks until a whole line, the end of the input (or a read error), or Cancel.
    Result ReadLine(std::string& line, std::size_t maxChars);
    // Makes the current and every later ReadLine return Cancelled; callable from any thread.
    void Cancel();

private:
    int m_fd;
    int m_cancelPipe[2] = {-1, -1};
    std::string m_pending;
    bool m_ended = false;
};

// Writes the whole text to a file descriptor (standard output by default); false on error.
bool WriteConsoleText(std::string_view text, int fd = 1);

// Whether the descriptor is a terminal (a person may be there to answer a question).
bool IsTerminal(int fd = 0);

}  // namespace platform
