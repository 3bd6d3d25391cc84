/*
 * Lists refused input for the admin tool: each selected row becomes one tab-separated line of its
 * time and the stored texts, each text passed through Escaped so that control characters cannot
 * split or shift a line.
 */
#include "admin/RejectList.h"

#include <cstdio>

#include "admin/AdminCommands.h"
#include "admin/ToolArguments.h"
#include "db/DbConnection.h"
#include "db/RejectedMail.h"

namespace admin {

namespace {

// The backslash is doubled so the escapes stay unambiguous; other control bytes and DEL become
// \xHH, so ESC gives \x1B, and bytes from 0x80 up pass unchanged.
std::string Escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (b < 0x20 || b == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02X", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// A null column prints as an empty field, so every line keeps the same number of columns.
std::string Text(const CDbRecordset& rows, const char* column) {
    return rows.IsNull(column) ? "" : Escaped(rows.GetString(column));
}

}  // namespace

double ParseSince(const std::string& text) {
    double when = 0;
    if (!DbTextToOleDate(text, when))
        throw UsageError("--since must be \"YYYY-MM-DD\" or \"YYYY-MM-DD HH:MM[:SS]\", not \"" +
                         text + "\"");
    return when;
}

void PrintRejects(CDbAccess& db, std::optional<double> since, std::ostream& out) {
    RecordsetPtr rows = SelectRejects(db, since);
    // Without a recordset nothing is printed, not even an empty line.
    if (!rows) return;
    static const char* const kColumns[] = {"rj_source", "rj_reason",  "rj_sm_no",   "rj_file",
                                           "rj_offset", "rj_cid",     "rj_msgid",   "rj_fromaddr",
                                           "rj_toaddr", "rj_subject", "rj_schedule"};
    for (; !rows->IsEOF(); rows->MoveNext()) {
        out << DateField(*rows, "rj_time");
        for (const char* column : kColumns) out << '\t' << Text(*rows, column);
        out << '\n';
    }
}

}  // namespace admin
