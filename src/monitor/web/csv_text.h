// CSV the way a Brazilian spreadsheet opens it with a double click: UTF-8
// with a byte-order mark (or the accents come out wrong), ";" between
// fields (the comma is the decimal mark), numbers with a decimal comma and
// no thousands separator, times as "dd/MM/yyyy HH:mm" in the machine's own
// time zone, rows ended by CRLF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::monitor::web {

class CsvWriter {
public:
    CsvWriter();  // starts with the byte-order mark

    // A text field. One that starts with "=", "+", "-", "@", a tab or a CR
    // gets a leading apostrophe, so that a spreadsheet shows it as text
    // instead of running it as a formula (a miner's name is anyone's to
    // choose). One holding ";", '"', CR or LF is quoted, inner quotes
    // doubled. Bytes that are not valid UTF-8 become U+FFFD.
    void text(std::string_view field);
    // A number with at most `decimals` decimals, trailing zeros dropped
    // ("72,5", "3", "-4,25"); empty when unknown or not finite. Numbers are
    // written by the agent, never guarded: "-4" stays a number.
    void number(std::optional<double> value, int decimals);
    // A time in the local time zone, "18/12/2026 09:05"; empty when unknown.
    void localTime(std::optional<std::int64_t> unixSeconds);
    void endRow();

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void separate();
    std::string out_;
    bool rowStarted_ = false;
};

// "18/12/2026 09:05": `unixSeconds` in the local time zone (TZ, else
// /etc/localtime).
std::string localMinuteText(std::int64_t unixSeconds);

// `value` rounded to `decimals` decimals with a decimal comma, trailing
// zeros and a lone comma dropped, "-0" written "0".
std::string decimalCommaText(double value, int decimals);

}  // namespace corvane::monitor::web
