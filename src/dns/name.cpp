/*
 * Converts DNS names between wire form and presentation text. NameView walks a possibly compressed
 * name in a message through detail::walk_name and renders each label with append_label_text. That
 * function tries ICU's UTS #46 decoding on "xn--" labels when asked, and falls back to escaped
 * ASCII. WireName::from_text parses dotted text with backslash and \DDD escapes into uncompressed
 * wire bytes, checking label and name lengths; from_view copies a view's decompressed form. The
 * ICU decoder is opened once, on first use, and shared by every later call.
 */
#include "dns/name.hpp"

#include <fmt/format.h>
#include <memory>
#include <unicode/uidna.h>

#include "common/error.hpp"

namespace tarnwick::dns {
namespace {

struct IdnaCloser {
    void operator()(UIDNA* idna) const noexcept { uidna_close(idna); }
};

// Immutable once opened and safe to share between threads; null when ICU cannot provide it.
const UIDNA* idna_decoder() {
    // A function-local static is initialised once, even when called from several threads. A failed
    // open stores null, so every later call returns null and labels are escaped instead of
    // decoded.
    static const std::unique_ptr<UIDNA, IdnaCloser> decoder = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
        if (U_FAILURE(status)) {
            idna = nullptr;
        }
        return std::unique_ptr<UIDNA, IdnaCloser>(idna);
    }();
    return decoder.get();
}

// Needs more than the four prefix bytes, so a bare "xn--" label is escaped. OR-ing 0x20 folds only
// 'X' and 'N' onto their lower case, so "XN--" matches too.
bool has_ace_prefix(std::span<const std::uint8_t> label) {
    return label.size() > 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

// A byte that the ASCII text form writes as it is.
bool is_plain(std::uint8_t byte) { return byte > 0x20 && byte < 0x7F && byte != '.' && byte != '\\'; }

// The Unicode form of an "xn--" label, appended only when it decodes without any error and holds
// nothing that would have to be escaped, so the text never carries a dot, blank or control byte
// that the wire label did not spell out.
bool append_decoded(std::span<const std::uint8_t> label, std::string& out) {
    const UIDNA* idna = idna_decoder();
    if (idna == nullptr) {
        return false;
    }
    // A label is at most 63 bytes. A result longer than this buffer is refused rather than cut
    // short.
    char buffer[512];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length =
        uidna_labelToUnicodeUTF8(idna, reinterpret_cast<const char*>(label.data()),
                                 static_cast<std::int32_t>(label.size()), buffer, sizeof buffer, &info, &status);
    // ICU can report a success status while still flagging label errors in info.errors, such as
    // bad punycode or a disallowed character. Either kind rejects the label.
    if (U_FAILURE(status) || info.errors != 0 || length <= 0 || static_cast<std::size_t>(length) > sizeof buffer) {
        return false;
    }
    // Bytes from 0x80 up are parts of UTF-8 sequences and pass. A decoded ASCII dot, space or
    // control byte rejects the whole label, which then falls back to the escaped form.
    for (std::int32_t i = 0; i < length; ++i) {
        const auto byte = static_cast<std::uint8_t>(buffer[i]);
        if (byte < 0x80 && !is_plain(byte)) {
            return false;
        }
    }
    out.append(buffer, static_cast<std::size_t>(length));
    return true;
}

// Example: a space (32) becomes "\032", from 32/100=0, 32/10%10=3 and 32%10=2. A dot inside a
// label becomes "\.".
void append_escaped(std::span<const std::uint8_t> label, std::string& out) {
    for (const std::uint8_t byte : label) {
        if (is_plain(byte)) {
            out.push_back(static_cast<char>(byte));
        } else if (byte == '.' || byte == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(byte));
        } else {
            out.push_back('\\');
            out.push_back(static_cast<char>('0' + byte / 100));
            out.push_back(static_cast<char>('0' + byte / 10 % 10));
            out.push_back(static_cast<char>('0' + byte % 10));
        }
    }
}

std::string name_text_error(std::string_view message, std::string_view text) {
    return fmt::format("{}: {}", message, text);
}

std::string name_text(const NameView& name, bool decode_idna) {
    std::string out;
    name.for_each_label([&](std::span<const std::uint8_t> label) {
        append_label_text(label, decode_idna, out);
        out.push_back('.');
    });
    if (out.empty()) {
        out.push_back('.');
    }
    return out;
}

}  // namespace

// The final return covers values outside the enumerators, which the switch does not match.
std::string_view describe(NameFailure failure) {
    switch (failure) {
        case NameFailure::None: return "dns name is valid";
        case NameFailure::Truncated: return "dns message ends inside a name";
        case NameFailure::BadLabelType: return "dns name has a label of an unsupported type";
        case NameFailure::BadPointer: return "dns name compression pointer does not point backwards";
        case NameFailure::TooLong: return "dns name is longer than 255 bytes";
        case NameFailure::TooManyPointers: return "dns name has more than 127 compression pointers";
    }
    return "dns name is invalid";
}

// Without decode_idna, or when decoding fails, the label goes out escaped, so the text is always
// produced.
void append_label_text(std::span<const std::uint8_t> label, bool decode_idna, std::string& out) {
    if (decode_idna && append_ace_label_unicode(label, out)) {
        return;
    }
    append_escaped(label, out);
}

bool append_ace_label_unicode(std::span<const std::uint8_t> label, std::string& out) {
    return has_ace_prefix(label) && append_decoded(label, out);
}

// Walks the whole name to count its labels.
bool NameView::is_root() const { return label_count() == 0; }

std::size_t NameView::label_count() const {
    std::size_t count = 0;
    for_each_label([&](std::span<const std::uint8_t>) { ++count; });
    return count;
}

// The walk's wire_length is set only on success; a failed walk leaves it at its default of 0.
std::size_t NameView::wire_length() const {
    return detail::walk_name(message(), offset_, [](std::span<const std::uint8_t>) {}).wire_length;
}

// Compression pointers are followed, so the bytes appended never contain a pointer and end with
// the root's zero byte.
void NameView::append_wire(std::vector<std::uint8_t>& out) const {
    for_each_label([&](std::span<const std::uint8_t> label) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    });
    out.push_back(0);
}

std::string NameView::to_text() const { return name_text(*this, true); }

std::string NameView::to_ascii_text() const { return name_text(*this, false); }

// The root name is the single zero byte.
WireName::WireName() : bytes_{0} {}

WireName WireName::from_text(std::string_view text) {
    WireName name;
    // Checked before the empty test and the loop, so the lone dot is not read as an empty label.
    if (text == ".") {
        return name;
    }
    if (text.empty()) {
        throw Error("dns name text is empty");
    }
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> label;
    // Fires for a leading dot or for "a..b", where no byte was added since the last dot.
    const auto close_label = [&] {
        if (label.empty()) {
            throw Error(name_text_error("dns name text has an empty label", text));
        }
        if (label.size() > kMaxLabelLength) {
            throw Error(name_text_error("dns name text has a label longer than 63 bytes", text));
        }
        bytes.push_back(static_cast<std::uint8_t>(label.size()));
        bytes.insert(bytes.end(), label.begin(), label.end());
        label.clear();
    };
    std::size_t pos = 0;
    // A trailing dot closes its label and leaves open false, so "a." and "a" give the same bytes.
    bool open = false;
    while (pos < text.size()) {
        const char ch = text[pos];
        if (ch == '.') {
            close_label();
            open = false;
            ++pos;
            continue;
        }
        open = true;
        if (ch != '\\') {
            label.push_back(static_cast<std::uint8_t>(ch));
            ++pos;
            continue;
        }
        if (pos + 1 >= text.size()) {
            throw Error(name_text_error("dns name text ends inside an escape", text));
        }
        const char next = text[pos + 1];
        // Exactly three digits are required: "\065" gives byte 65, while "\65x" or a text ending
        // after "\65" throws. "\999" passes the digit check and is then refused as above 255.
        if (next >= '0' && next <= '9') {
            if (pos + 4 > text.size()) {
                throw Error(name_text_error("dns name text has a short decimal escape", text));
            }
            unsigned value = 0;
            for (std::size_t i = 1; i <= 3; ++i) {
                const char digit = text[pos + i];
                if (digit < '0' || digit > '9') {
                    throw Error(name_text_error("dns name text has a short decimal escape", text));
                }
                value = value * 10 + static_cast<unsigned>(digit - '0');
            }
            if (value > 255) {
                throw Error(name_text_error("dns name text has a decimal escape above 255", text));
            }
            label.push_back(static_cast<std::uint8_t>(value));
            pos += 4;
        } else {
            // Any other escaped character is taken literally, so "\." puts a dot inside a label
            // rather than ending it.
            label.push_back(static_cast<std::uint8_t>(next));
            pos += 2;
        }
    }
    if (open) {
        close_label();
    }
    bytes.push_back(0);
    // The count includes every length byte and the root byte; for example, four 62-byte labels
    // give 4*63+1=253 and pass.
    if (bytes.size() > kMaxNameLength) {
        throw Error(name_text_error("dns name text is longer than 255 bytes", text));
    }
    name.bytes_ = std::move(bytes);
    return name;
}

WireName WireName::from_view(const NameView& view) {
    WireName name;
    // The default constructor already holds the root byte, and append_wire writes its own
    // terminating zero.
    name.bytes_.clear();
    view.append_wire(name.bytes_);
    return name;
}

}  // namespace tarnwick::dns
