/*
 * Builds the byte strings that DKIM hashes: header fields and bodies under simple or relaxed
 * canonicalisation, and the c= tag parsed from and written back to text. CanonHeader is called
 * once per signed field and CanonBody once per message. The private helpers do the relaxed
 * squeezing of blanks. All of it works on caller-owned string_views and returns new strings, with
 * no state shared between calls.
 */
#include "dkim/DkimCanon.h"

#include <algorithm>
#include <cctype>

namespace dkim {

namespace {

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Drops every CRLF that folds the field and turns each run of blanks into one space;
// the blanks at either end go.
std::string UnfoldAndSqueeze(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    bool blank = false;
    for (char c : value) {
        // CR and LF are dropped wherever they stand in the value, so "a\r\n\tb" becomes "a b".
        if (c == '\r' || c == '\n') continue;
        if (IsWsp(c)) {
            blank = true;
            continue;
        }
        // The !out.empty() test drops the blanks before the first character, and a blank still
        // pending when the loop ends is never written, so " Hi  there " becomes "Hi there".
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Relaxed body line: blank runs become one space, trailing blanks go.
void AppendRelaxedLine(std::string_view line, std::string& out) {
    bool blank = false;
    for (char c : line) {
        if (IsWsp(c)) {
            blank = true;
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    out += "\r\n";
}

}  // namespace

bool ParseCanonicalization(std::string_view text, Canonicalization& out) {
    const std::string lower = Lower(text);
    const size_t slash = lower.find('/');
    // Text without a slash, such as "relaxed", fails; there is no default for the body half.
    if (slash == std::string::npos) return false;
    auto one = [](std::string_view name, Canon& canon) {
        if (name == "simple")
            canon = Canon::Simple;
        else if (name == "relaxed")
            canon = Canon::Relaxed;
        else
            return false;
        return true;
    };
    Canonicalization parsed;
    if (!one(std::string_view(lower).substr(0, slash), parsed.header) ||
        !one(std::string_view(lower).substr(slash + 1), parsed.body))
        return false;
    out = parsed;
    return true;
}

std::string CanonicalizationName(Canonicalization canon) {
    auto name = [](Canon c) { return c == Canon::Simple ? "simple" : "relaxed"; };
    return std::string(name(canon.header)) + "/" + name(canon.body);
}

std::string CanonHeader(std::string_view field, Canon canon) {
    if (canon == Canon::Simple) return std::string(field) + "\r\n";
    const size_t colon = field.find(':');
    // A field without a colon is lowercased and squeezed as a whole, and a colon is added before
    // the CRLF.
    if (colon == std::string_view::npos) return UnfoldAndSqueeze(Lower(field)) + ":\r\n";
    std::string name = Lower(field.substr(0, colon));
    while (!name.empty() && IsWsp(name.back())) name.pop_back();
    // Only the name is lowercased; the value keeps its case. Example: "Subject :  Hi\r\n\tthere"
    // gives "subject:Hi there\r\n".
    return name + ":" + UnfoldAndSqueeze(field.substr(colon + 1)) + "\r\n";
}

std::string CanonBody(std::string_view body, Canon canon) {
    std::string out;
    out.reserve(body.size() + 2);
    size_t start = 0;
    // A body that ends in CRLF adds no extra empty line, because start reaches body.size(). A
    // final line without CRLF still gets one, so "abc" gives "abc\r\n".
    while (start < body.size()) {
        size_t end = body.find("\r\n", start);
        const bool last = end == std::string_view::npos;
        std::string_view line = body.substr(start, last ? std::string_view::npos : end - start);
        if (canon == Canon::Simple) {
            out.append(line);
            out += "\r\n";
        } else {
            AppendRelaxedLine(line, out);
        }
        // start moves two bytes past a CRLF; on the last line it jumps to the end, which ends the
        // loop.
        start = last ? body.size() : end + 2;
    }
    // Every line now ends with CRLF; the empty ones at the end go.
    while (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0)
        out.resize(out.size() - 2);
    // Example: "\r\n\r\n\r\n" is cut to "\r\n" by the loop above, then cleared here. Simple
    // restores the single CRLF on the next line.
    if (out == "\r\n") out.clear();
    if (canon == Canon::Simple && out.empty()) out = "\r\n";
    return out;
}

}  // namespace dkim
