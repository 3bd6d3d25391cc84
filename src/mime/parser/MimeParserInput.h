#pragma once
#include <cstddef>

// A source of message lines for the parsing engine.
class CMimeParserInput {
public:
    virtual ~CMimeParserInput() = default;
    // Reads the next line (with its line end) into buffer, NUL-terminated; false at the end.
    virtual bool ReadLine(char* buffer, size_t size) = 0;
    // Steps back to the start of the line read last.
    virtual void StepBack() = 0;
    virtual bool IsEnd() const = 0;
    virtual size_t GetPosition() const = 0;
    virtual void SetPosition(size_t position) = 0;
};
