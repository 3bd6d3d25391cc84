#pragma once

// Where the composer writes a message: 8-bit text with CR LF line ends.
class CMimeOutput {
public:
    virtual ~CMimeOutput() = default;
    // Appends a NUL-terminated text.
    virtual void Write(const char* text) = 0;
    // Appends the text formatted as by printf.
    virtual void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};
