/*
 * Turns JSON text into a Document with a hand-written parser that uses no recursion. read_root
 * walks values in a loop over a stack of List/Object frames, while read_value opens containers and
 * reads scalars, feeding each into a builder whose unfinished containers report type errors before
 * the truncation. Syntax errors are thrown as SyntaxFailure, caught once in read, and stored with
 * line and column as the Document's truncation. Text left after the root is kept as its trailing
 * error. The reading_value_ flag carried in each failure tells the builder whether the failure
 * belongs to a value.
 */
#include "document/json_reader.hpp"

#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace tarnwick::document {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

// Thrown inside the reader only; turned into the Document's truncation.
struct SyntaxFailure {
    std::string_view reason;
    std::size_t offset;  // the offending byte; the text's size for a premature end
    bool at_value;       // inside a value, or where one should start
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : s_(text) {}

    Document read() && {
        try {
            read_root();
        } catch (const SyntaxFailure& failure) {
            // The failure has no path here; an empty path renders just the reason and the
            // position.
            ReadError error(ReadErrorKind::Syntax, std::string(failure.reason), "", position_of(failure.offset));
            return std::move(builder_).fail(std::move(error), failure.at_value);
        }
        // Only blanks may follow the root; anything else is kept as the trailing error rather than
        // raised.
        skip_blanks();
        std::optional<ReadError> trailing;
        if (i_ < s_.size()) {
            trailing.emplace(ReadErrorKind::Syntax, "trailing characters", "", position_of(i_));
        }
        return std::move(builder_).finish(std::move(trailing));
    }

private:
    enum class Frame : std::uint8_t { List, Object };

    bool at_end() const { return i_ >= s_.size(); }
    // Callers check at_end first, since peek does no bounds check.
    char peek() const { return s_[i_]; }

    [[noreturn]] void fail(std::string_view reason, std::size_t offset) const {
        // The flag is captured at the moment of failure, so it reflects the last place that set or
        // cleared it.
        throw SyntaxFailure{reason, offset, reading_value_};
    }

    void skip_blanks() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            // line_start_ becomes the offset of the new line's first byte, which position_of
            // counts as column 1.
            if (c == '\n') {
                ++line_;
                line_start_ = i_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++i_;
        }
    }

    // Positions are found only for bytes already passed by skip_blanks or inside one token, so the
    // line is known; strings and tokens hold no line feeds.
    TextPosition position_of(std::size_t offset) const {
        if (offset >= s_.size()) {
            // A premature end points at the last byte read.
            return TextPosition{line_, static_cast<std::uint32_t>(s_.size() - line_start_)};
        }
        // Columns are 1-based: offset 4 on a line starting at offset 0 is column 5.
        return TextPosition{line_, static_cast<std::uint32_t>(offset - line_start_ + 1)};
    }

    void read_root() {
        // One frame per open non-empty container, so nesting uses heap rather than call stack;
        // pushes and pops stay paired with builder_ open and close.
        std::vector<Frame> frames;
        while (true) {
            read_value(frames);
            // A failure while closing or separating items is not inside a value, unless read_value
            // sets the flag again.
            reading_value_ = false;
            // After a value: close every container that ends here, or go on with its next item.
            while (true) {
                if (frames.empty()) {
                    return;
                }
                skip_blanks();
                const bool list = frames.back() == Frame::List;
                if (at_end()) {
                    // Reaching the end after an item names the container left open: `[1` fails
                    // with EOF while parsing a list.
                    fail(list ? kEofList : kEofObject, i_);
                }
                const char c = peek();
                if (c == ',') {
                    ++i_;
                    skip_blanks();
                    // `[1,]` fails at the bracket with trailing comma.
                    if (!at_end() && peek() == (list ? ']' : '}')) {
                        fail("trailing comma", i_);
                    }
                    if (!list) {
                        // In an object the next key and colon are read here, so the next
                        // read_value reads its value.
                        read_key();
                    }
                    break;
                }
                if (c == (list ? ']' : '}')) {
                    ++i_;
                    // The builder's innermost container and the matching frame are closed
                    // together, then the loop checks whether the enclosing container also ends.
                    builder_.close();
                    frames.pop_back();
                    continue;
                }
                fail(list ? "expected `,` or `]`" : "expected `,` or `}`", i_);
            }
        }
    }

    // One value; a container is opened and its first key read, its items follow in read_root.
    void read_value(std::vector<Frame>& frames) {
        while (true) {
            // Set on each pass, also after a container opened, since its first item is a value
            // too.
            reading_value_ = true;
            skip_blanks();
            if (at_end()) {
                fail(kEofValue, i_);
            }
            const std::size_t start = i_;
            const char c = peek();
            if (c == '[' || c == '{') {
                // The check comes before open, so at most kMaxDocumentDepth containers are open at
                // once; the 129th nested bracket fails.
                if (builder_.depth() >= kMaxDocumentDepth) {
                    fail("recursion limit exceeded", i_);
                }
                const bool list = c == '[';
                builder_.open(list ? NodeKind::Sequence : NodeKind::Mapping, position_of(start), false);
                ++i_;
                skip_blanks();
                // An empty container is opened and closed at once with no frame, so it is a
                // complete value.
                if (!at_end() && peek() == (list ? ']' : '}')) {
                    ++i_;
                    builder_.close();
                    return;
                }
                if (list && at_end()) {
                    // With the flag cleared, builder fail adds no Truncated item to a list cut
                    // right after `[`; an object in the same place fails in read_key, which clears
                    // the flag too.
                    reading_value_ = false;
                    fail(kEofList, i_);
                }
                frames.push_back(list ? Frame::List : Frame::Object);
                if (!list) {
                    read_key();
                }
                continue;  // the first item
            }
            if (c == '"') {
                std::string text = read_string();
                builder_.scalar(NodeKind::String, std::move(text), position_of(start), false);
            } else if (c == '-' || is_digit(c)) {
                const NodeKind kind = read_number();
                // The number text is kept as written, such as `-1.5e3`; it is only classified as
                // Integer or Float, never converted.
                builder_.scalar(kind, std::string(s_.substr(start, i_ - start)), position_of(start), false);
            } else if (c == 't') {
                read_literal("true");
                builder_.scalar(NodeKind::Bool, "true", position_of(start), false);
            } else if (c == 'f') {
                read_literal("false");
                builder_.scalar(NodeKind::Bool, "false", position_of(start), false);
            } else if (c == 'n') {
                read_literal("null");
                builder_.scalar(NodeKind::Null, "", position_of(start), false);
            } else {
                fail("expected value", i_);
            }
            return;
        }
    }

    // A key and its colon; the value follows.
    void read_key() {
        // A key is not a value; still, for `{"a"` at the end of text, builder fail adds a
        // Truncated value because the mapping holds a pending key.
        reading_value_ = false;
        skip_blanks();
        if (at_end()) {
            fail(kEofObject, i_);
        }
        if (peek() != '"') {
            fail("key must be a string", i_);
        }
        const std::size_t start = i_;
        std::string key = read_string();
        builder_.scalar(NodeKind::String, std::move(key), position_of(start), false);
        skip_blanks();
        if (at_end()) {
            fail(kEofObject, i_);
        }
        if (peek() != ':') {
            fail("expected `:`", i_);
        }
        ++i_;
    }

    // Matches byte by byte: `tru` at the end of text fails with EOF while parsing a value, `trux`
    // with expected ident at the x.
    void read_literal(std::string_view word) {
        for (const char expected : word) {
            if (at_end()) {
                fail(kEofValue, i_);
            }
            if (peek() != expected) {
                fail("expected ident", i_);
            }
            ++i_;
        }
    }

    // Follows the JSON number grammar: an optional minus, then 0 or a digit run not starting with
    // 0, then an optional fraction and exponent each needing at least one digit; `1.` at the end
    // fails with EOF, `1.x` with invalid number.
    NodeKind read_number() {
        NodeKind kind = NodeKind::Integer;
        if (peek() == '-') {
            ++i_;
        }
        if (at_end()) {
            fail(kEofValue, i_);
        }
        if (peek() == '0') {
            ++i_;
            // A leading zero may not be followed by a digit: `01` fails at the 1.
            if (!at_end() && is_digit(peek())) {
                fail("invalid number", i_);
            }
        } else if (is_digit(peek())) {
            while (!at_end() && is_digit(peek()))
                ++i_;
        } else {
            fail("invalid number", i_);
        }
        if (!at_end() && peek() == '.') {
            kind = NodeKind::Float;
            ++i_;
            if (at_end())
                fail(kEofValue, i_);
            if (!is_digit(peek()))
                fail("invalid number", i_);
            while (!at_end() && is_digit(peek()))
                ++i_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            kind = NodeKind::Float;
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++i_;
            if (at_end())
                fail(kEofValue, i_);
            if (!is_digit(peek()))
                fail("invalid number", i_);
            while (!at_end() && is_digit(peek()))
                ++i_;
        }
        return kind;
    }

    // Four hex digits at i_.
    char32_t read_hex4() {
        char32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end())
                fail(kEofString, i_);
            const int digit = text::hex_digit_value(peek());
            if (digit < 0)
                fail("invalid escape", i_);
            // Big-endian: digits 0, 0, 4, 1 give 0x41, which is 65.
            value = value * 16 + static_cast<char32_t>(digit);
            ++i_;
        }
        return value;
    }

    std::string read_string() {
        ++i_;  // opening quote
        std::string out;
        while (true) {
            if (at_end()) {
                fail(kEofString, i_);
            }
            // Cast so bytes from 0x80 up compare as large values, not negative ones.
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++i_;
                return out;
            }
            // Raw control bytes, tabs and line feeds included, are refused; this also keeps line
            // feeds out of strings, so the line in position_of stays right.
            if (c < 0x20) {
                fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
            }
            if (c == '\\') {
                ++i_;
                read_escape(out);
                continue;
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++i_;
                continue;
            }
            // A non-ASCII byte is copied with its whole sequence; a length of zero from
            // utf8::sequence_length is taken as an invalid code point.
            const std::size_t length = utf8::sequence_length(s_, i_);
            if (length == 0) {
                fail("invalid unicode code point", i_);
            }
            out.append(s_.substr(i_, length));
            i_ += length;
        }
    }

    void read_escape(std::string& out) {
        if (at_end()) {
            fail(kEofString, i_);
        }
        const char c = peek();
        ++i_;
        switch (c) {
            case '"': out.push_back('"'); return;
            case '\\': out.push_back('\\'); return;
            case '/': out.push_back('/'); return;
            case 'b': out.push_back('\b'); return;
            case 'f': out.push_back('\f'); return;
            case 'n': out.push_back('\n'); return;
            case 'r': out.push_back('\r'); return;
            case 't': out.push_back('\t'); return;
            case 'u': break;
            // i_ - 1 points at the letter after the backslash.
            default: fail("invalid escape", i_ - 1);
        }
        const std::size_t start = i_ - 2;
        char32_t code = read_hex4();
        // A low surrogate with no high one before it is refused.
        if (code >= 0xDC00 && code <= 0xDFFF) {
            fail("invalid unicode code point", start);
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate at the end of text, or followed by a backslash that is the last
            // byte, counts as a premature end, not a lone surrogate.
            if (at_end() || (peek() == '\\' && i_ + 1 >= s_.size())) {
                fail(kEofString, s_.size());
            }
            if (s_.substr(i_, 2) != "\\u") {
                fail("lone leading surrogate in hex escape", i_);
            }
            i_ += 2;
            const char32_t low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) {
                fail("invalid unicode code point", start);
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, code);
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
    bool reading_value_ = false;
    DocumentBuilder builder_;
};

}  // namespace

// read consumes the reader as an rvalue, so each call builds a fresh reader and builder for its
// text.
Document read_json(std::string_view text) { return JsonReader(text).read(); }

}  // namespace tarnwick::document
