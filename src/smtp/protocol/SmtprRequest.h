#pragma once
#include <cstdint>
#include <optional>
#include <string>

// One unit handed to the dispatcher: the gathered bytes (followed by one NUL that the
// connection appends) and how they were read.
class CSmtprRequest {
public:
    enum Mode {
        kCommandLine = 1,   // a command line: word, sub-word, argument
        kAuthResponse = 2,  // a response line of an AUTH exchange
        kDataBody = 3,      // a DATA body ending with CR LF "." CR LF
        kXdataBody = 4,     // an XDATA body of the announced size (binary)
        kPdataBody = 5,     // a PDATA body of the announced size (text)
    };
    static constexpr size_t kMaxCommandWord = 15;
    static constexpr size_t kMaxSubWord = 7;

    CSmtprRequest() = default;
    CSmtprRequest(char* data, uint32_t length) { Init(data, length); }

    // data must stay valid while the request is used and hold length + 1 bytes (the NUL).
    void Init(char* data, uint32_t length);
    // Modes 2 to 5 always succeed; mode 1 fails for a command word over 15 bytes or a
    // sub-word over 7 bytes; any other mode fails.
    bool Parse(int mode);

    char* Data() const { return m_data; }
    uint32_t Length() const { return m_length; }
    const std::string& CommandWord() const { return m_commandWord; }
    const std::string& SubWord() const { return m_subWord; }
    bool HasArgument() const { return m_argument.has_value(); }
    // The argument, or the empty text when there is none.
    const std::string& Argument() const;

private:
    bool ParseCommandLine();
    void ParseAuthResponse();
    void ParseDataBody();

    char* m_data = nullptr;
    uint32_t m_length = 0;
    std::string m_commandWord;
    std::string m_subWord;
    std::optional<std::string> m_argument;
};
