/*
 * Wraps column names and rows of nullable text in a read-only recordset with a current row. Every
 * getter reads its cell through Field, which finds the column by name or throws CDbError codes. A
 * null cell reads as 0, 0.0 or an empty string. Numbers are parsed from the text, and dates are
 * checked against the automation-date range.
 */
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbErrorCodes.h"

namespace {
constexpr uint32_t kItemNotFound = 0x800A0CC1;  // no column of that name
constexpr uint32_t kNoCurrentRow = 0x800A0BCD;  // read past the last row
// A static null cell, so that Field can return a reference even for a cell the row does not have.
const std::optional<std::string> kNull;
}  // namespace

CDbRecordset::CDbRecordset(std::vector<std::string> columns,
                           std::vector<std::vector<std::optional<std::string>>> rows)
    : m_columns(std::move(columns)), m_rows(std::move(rows)) {}

const std::optional<std::string>& CDbRecordset::Field(const std::string& column) const {
    if (IsEOF())
        throw MakeDbError(kNoCurrentRow, "Recordset",
                          "Either BOF or EOF is True, or the current record has been deleted.");
    // Exact, case-sensitive names; the first column of that name wins. A row shorter than the
    // column list reads its missing cells as null.
    for (size_t i = 0; i < m_columns.size(); ++i)
        if (m_columns[i] == column) return i < m_rows[m_row].size() ? m_rows[m_row][i] : kNull;
    throw MakeDbError(kItemNotFound, "Recordset",
                      "Item cannot be found in the collection: " + column);
}

bool CDbRecordset::IsNull(const std::string& column) const { return !Field(column).has_value(); }

std::string CDbRecordset::GetString(const std::string& column) const {
    const auto& value = Field(column);
    return value ? *value : std::string();
}

// Text that is not a number gives 0, since strtoll stops at the first non-digit. Text beyond the
// long long range gives the limit strtoll saturates at.
int64_t CDbRecordset::GetInt64(const std::string& column) const {
    const auto& value = Field(column);
    if (!value) return 0;
    errno = 0;
    long long n = std::strtoll(value->c_str(), nullptr, 10);
    return static_cast<int64_t>(n);
}

int CDbRecordset::GetInt(const std::string& column) const {
    int64_t n = GetInt64(column);
    // Clamps rather than wraps: "3000000000" gives INT_MAX, not a negative number.
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

double CDbRecordset::GetDouble(const std::string& column) const {
    const auto& value = Field(column);
    // As with integers, non-numeric text gives 0.0.
    return value ? std::strtod(value->c_str(), nullptr) : 0.0;
}

bool CDbRecordset::GetOleDate(const std::string& column, double& oleDate) const {
    // 9999-12-31 ends the range of automation dates; before 1899-12-30 they count days
    // backwards in a form no schedule needs.
    constexpr double kFirst = 0.0, kEnd = 2958466.0;
    const auto& value = Field(column);
    if (!value || value->empty()) return false;
    const std::string& text = *value;
    double number = 0.0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    // The number must use the whole text: "45000.5" passes, but "45000.5 x" stops early and goes
    // to the engine's date-text parser.
    if (error != std::errc() || stop != end) {
        // Date text the engine left as it was stored (it converts the forms it knows).
        if (!DbTextToOleDate(text, number)) return false;
    }
    // The range applies to both forms, so a parsed date text outside it is refused as well.
    if (!std::isfinite(number) || number < kFirst || number >= kEnd) return false;
    oleDate = number;
    return true;
}
