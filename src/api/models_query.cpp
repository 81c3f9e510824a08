/*
 * Reads the query strings of the rule-list and IP-search endpoints into their request structs.
 * Each reader builds a table of field names whose lambdas write into a local output struct.
 * read_query then walks the decoded pairs and hands each value to the lambda of the same name. A
 * repeated field or a value that fails to parse becomes a bad request, and keys with no entry are
 * ignored.
 */
#include <fmt/format.h>
#include <functional>
#include <span>

#include "api/error.hpp"
#include "api/models.hpp"
#include "api/query_string.hpp"
#include "common/text.hpp"

namespace tarnwick::api {
namespace {

struct QueryField {
    std::string_view name;
    // Gets the decoded value by value, so a lambda may move it straight into its field.
    std::function<void(std::string)> read;
};

[[noreturn]] void refuse(std::string_view failure) {
    throw ApiError::bad_request(fmt::format("Failed to deserialize query string: {}", failure));
}

// Pairs in order; the first failure wins: a repeated field before its value is looked at.
void read_query(std::string_view query_string, std::span<const QueryField> fields) {
    // seen[f] marks field f as already given; "limit=5&limit=x" is refused as "duplicate field
    // `limit`" at the second pair, before "x" is parsed.
    std::vector<bool> seen(fields.size(), false);
    for (auto& [key, value] : parse_form_pairs(query_string)) {
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (fields[f].name != key) {
                continue;
            }
            if (seen[f]) {
                refuse(fmt::format("duplicate field `{}`", key));
            }
            seen[f] = true;
            try {
                fields[f].read(std::move(value));
            } catch (const Error& e) {
                // An Error from a reader, such as read_u64 failing on "abc", becomes a bad request
                // naming the key and the parse message.
                refuse(fmt::format("{}: {}", key, e.message()));
            }
            // Only the first field with that name reads the value; a key that matches no field
            // falls through and is skipped.
            break;
        }
    }
}

std::uint64_t read_u64(const std::string& value) { return text::parse_unsigned<std::uint64_t>(value); }

}  // namespace

std::optional<std::string> RuleListQuery::filter() const {
    // q wins when both are given: "q=%20Foo&query=bar" filters by "Foo" trimmed and lowercased,
    // "foo".
    const auto& chosen = q ? q : query;
    if (!chosen) {
        return std::nullopt;
    }
    return text::to_lower(text::trim(*chosen));
}

RuleListQuery read_rule_list_query(std::string_view query_string) {
    RuleListQuery out;
    // Fields not in the query keep RuleListQuery's defaults; offset and limit must parse as
    // unsigned 64-bit numbers.
    const QueryField fields[] = {
        {"offset", [&](std::string v) { out.offset = read_u64(v); }},
        {"limit", [&](std::string v) { out.limit = read_u64(v); }},
        {"q", [&](std::string v) { out.q = std::move(v); }},
        {"query", [&](std::string v) { out.query = std::move(v); }},
    };
    read_query(query_string, fields);
    return out;
}

IpSearchQuery read_ip_search_query(std::string_view query_string) {
    IpSearchQuery out;
    const QueryField fields[] = {
        {"query", [&](std::string v) { out.query = std::move(v); }},
        {"q", [&](std::string v) { out.q = std::move(v); }},
    };
    read_query(query_string, fields);
    return out;
}

}  // namespace tarnwick::api
