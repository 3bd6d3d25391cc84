#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

// The one exception type of the database layer. It keeps the four pieces the
// database error report prints: a 32-bit code, the code's message text, the
// source that raised it and the engine's description.
class CDbError : public std::runtime_error {
public:
    CDbError(uint32_t code, std::string message, std::string source, std::string description)
        : std::runtime_error(message + (description.empty() ? "" : ": " + description)),
          m_code(code),
          m_message(std::move(message)),
          m_source(std::move(source)),
          m_description(std::move(description)) {}

    uint32_t Code() const { return m_code; }
    const std::string& ErrorMessage() const { return m_message; }
    const std::string& Source() const { return m_source; }
    const std::string& Description() const { return m_description; }

private:
    uint32_t m_code;
    std::string m_message;
    std::string m_source;
    std::string m_description;
};
