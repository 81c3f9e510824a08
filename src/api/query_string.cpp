/*
 * Decodes form-encoded text and URL path segments. decode_bytes does the byte-level unescaping for
 * both. decode_form_component also reads "+" as a blank and repairs invalid UTF-8, while
 * percent_decode leaves the raw bytes. parse_form_pairs splits a query into its pairs and decodes
 * each key and value.
 */
#include "api/query_string.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace tarnwick::api {
namespace {

std::string decode_bytes(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_blank) {
            out.push_back(' ');
            continue;
        }
        // The escape needs two characters after the "%": "%41" becomes "A" (4*16+1 = 65), while
        // "%4" and "%zz" are copied as they stand.
        if (c == '%' && i + 2 < text.size()) {
            const int high = text::hex_digit_value(text[i + 1]);
            const int low = text::hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // The decoded byte is never decoded again: "%2541" gives "%41", not "A".
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string decode_form_component(std::string_view text) { return text::from_utf8_lossy(decode_bytes(text, true)); }

std::string percent_decode(std::string_view text) { return decode_bytes(text, false); }

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        // The rest starts after the "&"; the last piece leaves the text empty, which ends the
        // loop. With "a=1&&b" the middle piece is empty and skipped.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) {
            continue;
        }
        // Only the first "=" splits: "k=a=b" gives the value "a=b", and "b" alone gives an empty
        // value.
        const auto eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        pairs.emplace_back(decode_form_component(key), decode_form_component(value));
    }
    return pairs;
}

}  // namespace tarnwick::api
