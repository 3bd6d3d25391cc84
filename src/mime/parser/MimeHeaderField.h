#pragma once
#include <string>
#include <utility>
#include <vector>

// One header field as written in the message: the name with its colon, the body with
// leading spaces removed and continuation lines appended, and for structured fields
// the parameters ("@type", "@subtype", "@encode", "name", "filename", ...).
struct CMimeHeaderField {
    std::string name;
    std::string value;
    std::vector<std::pair<std::string, std::string>> parameters;

    const std::string* FindParameter(const std::string& parameterName) const;
};

using CMimeFieldList = std::vector<CMimeHeaderField>;

// One part of a message: its own header fields and where its content lies.
struct CMimePart {
    CMimeFieldList fields;
    std::string type;     // lower case, "text" when not given
    std::string subtype;  // lower case, "plain" when not given
    std::string fileName;
    size_t contentOffset = 0;
    size_t contentLength = 0;
    int depth = 0;  // 0 for the message itself, 1 for its parts, ...
};
