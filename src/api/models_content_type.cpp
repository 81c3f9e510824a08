/*
 * Decides whether a content type is JSON. Bytes other than tab and printable ASCII are refused
 * first. MediaTypeScanner then walks the value with a single index, and parse_media_type asks it
 * for the type, subtype and parameters, lower-casing tokens. For example "Application/JSON;
 * charset=utf-8" passes, while "application/+json" fails because its subtype is only the suffix.
 */
#include "api/models.hpp"

namespace tarnwick::api {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

class MediaTypeScanner {
public:
    explicit MediaTypeScanner(std::string_view s) : s_(s) {}

    void skip_blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) {
            ++i_;
        }
    }
    // An empty result means no token character was at the index. Callers treat that as a syntax
    // failure.
    std::string token() {
        std::string out;
        while (i_ < s_.size() && is_token_char(s_[i_])) {
            out.push_back(lower(s_[i_++]));
        }
        return out;
    }
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // A backslash skips the character after it, so \" does not end the string. A string left
    // unterminated fails.
    bool quoted_string() {
        if (!take('"')) {
            return false;
        }
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') {
                return true;
            }
            if (c == '\\' && i_ < s_.size()) {
                ++i_;
            }
        }
        return false;
    }
    bool at_end() const { return i_ >= s_.size(); }
    // Callers check at_end first, since peek does no bounds check.
    char peek() const { return s_[i_]; }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ), without regard to case.
bool parse_media_type(std::string_view value, std::string& type, std::string& subtype) {
    MediaTypeScanner scan(value);
    scan.skip_blanks();
    type = scan.token();
    if (type.empty() || !scan.take('/')) {
        return false;
    }
    subtype = scan.token();
    if (subtype.empty()) {
        return false;
    }
    while (true) {
        scan.skip_blanks();
        if (scan.at_end()) {
            return true;
        }
        if (!scan.take(';')) {
            return false;
        }
        scan.skip_blanks();
        if (scan.at_end() || scan.peek() == ';') {
            continue;  // an empty parameter
        }
        // Spaces are not skipped around "=", so "charset = utf-8" fails.
        if (scan.token().empty() || !scan.take('=')) {
            return false;
        }
        // A value is either a quoted string or a token. Running both tries as one condition
        // consumes only the one that matched.
        if (!scan.quoted_string() && scan.token().empty()) {
            return false;
        }
    }
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b < 0x7F))) {
            return false;
        }
    }
    std::string type;
    std::string subtype;
    if (!parse_media_type(value, type, subtype) || type != "application") {
        return false;
    }
    constexpr std::string_view kSuffix = "+json";
    // The length test requires something before "+json": "vnd.api+json" passes, "+json" alone does
    // not.
    return subtype == "json" || (subtype.size() > kSuffix.size() && subtype.ends_with(kSuffix));
}

}  // namespace tarnwick::api
