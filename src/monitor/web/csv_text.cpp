/*
 * Builds CSV text in one string, field by field. The public field methods each call separate()
 * first, so a blank value still takes its column, and endRow() closes the row and clears the flag
 * that separate() reads. The caller keeps the fields in the same order and number in each row;
 * nothing here counts them.
 */
#include "monitor/web/csv_text.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "common/text.h"

namespace corvane::monitor::web {
namespace {

bool startsFormula(std::string_view field) {
    if (field.empty()) return false;
    switch (field.front()) {
        case '=':
        case '+':
        case '-':
        case '@':
        case '\t':
        case '\r':
            return true;
        default:
            return false;
    }
}

// `field` with every byte that is not part of valid UTF-8 as U+FFFD.
std::string validUtf8(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t at = 0; at < field.size();) {
        const text::Decoded d = text::decodeUtf8(field, at);
        if (d.valid) {
            out.append(field.substr(at, d.length));
        } else {
            text::appendUtf8(out, U'\uFFFD');
        }
        at += d.length;
    }
    return out;
}

}  // namespace

CsvWriter::CsvWriter() : out_("\xEF\xBB\xBF") {}

void CsvWriter::separate() {
    if (rowStarted_) out_ += ';';
    rowStarted_ = true;
}

void CsvWriter::text(std::string_view field) {
    separate();
    std::string value = validUtf8(field);
    // The guard looks at the repaired text and adds its apostrophe before the quoting, so "=1;2"
    // comes out as '=1;2 inside the quotes.
    if (startsFormula(value)) value.insert(0, 1, '\'');
    if (value.find_first_of(";\"\r\n") == std::string::npos) {
        out_ += value;
        return;
    }
    out_ += '"';
    for (const char c : value) {
        if (c == '"') out_ += '"';
        out_ += c;
    }
    out_ += '"';
}

void CsvWriter::number(std::optional<double> value, int decimals) {
    separate();
    if (value && std::isfinite(*value)) out_ += decimalCommaText(*value, decimals);
}

void CsvWriter::localTime(std::optional<std::int64_t> unixSeconds) {
    separate();
    if (unixSeconds) out_ += localMinuteText(*unixSeconds);
}

void CsvWriter::endRow() {
    out_ += "\r\n";
    rowStarted_ = false;
}

std::string localMinuteText(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return {};
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%d/%m/%Y %H:%M", &local);
    return std::string(buffer, n);
}

std::string decimalCommaText(double value, int decimals) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // A value too long for the buffer in fixed notation, such as 1e70, gives an empty string.
    if (ec != std::errc()) return {};
    std::string out(buffer, end);
    // Zeros are trimmed only after a decimal point, so 100 with no decimals stays "100", while 3
    // with two decimals goes "3,00", "3,", "3" and -0.04 with one decimal goes "-0,0", "-0", "0".
    if (const std::size_t point = out.find('.'); point != std::string::npos) {
        out[point] = ',';
        while (out.back() == '0') out.pop_back();
        if (out.back() == ',') out.pop_back();
    }
    if (out == "-0") out = "0";
    return out;
}

}  // namespace corvane::monitor::web
