#pragma once
#include <span>
#include <string>
#include <string_view>

// Edits of a message's header section that leave every other byte as it was: the fields
// that stay, their folding, the line ends and the body.
namespace headerfields {

// The line end the message uses: "\n" when its first line ends in a bare line feed,
// "\r\n" otherwise.
std::string_view LineEndOf(std::string_view message);

// The message with every field of the header section whose name is one of names (letter
// case ignored) removed, continuation lines and all, and fields (whole lines, ended as the
// message ends its lines) put in front of the header section.
std::string ReplaceFields(std::string_view message, std::span<const std::string_view> names,
                          std::string_view fields);

}  // namespace headerfields
