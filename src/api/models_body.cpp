/*
 * Turns request bodies into request structs. read_json_body first checks the content type, then
 * buffers the body up to kJsonBodyLimit. parse_body reads the text as a JSON document and runs a
 * decode callback over it. Any ReadError thrown by reading or decoding becomes a bad request whose
 * text starts with a syntax or a data prefix. The read_*_request coroutines chain buffering and
 * parsing for each request type.
 */
#include <fmt/format.h>

#include "api/error.hpp"
#include "api/models.hpp"
#include "async/async_error.hpp"
#include "config/config_decode.hpp"
#include "document/decoder.hpp"
#include "document/json_reader.hpp"

namespace tarnwick::api {

using document::Decoder;
using document::FieldSpec;
using document::NodeId;
using document::ReadError;
using document::ReadErrorKind;

namespace {

// A refused document as the answer's text: the syntax or data prefix, then the reader's message.
ApiError refusal(const ReadError& error) {
    // Only Syntax errors get the parse prefix, and every other kind of read error gets the
    // deserialize prefix.
    if (error.kind() == ReadErrorKind::Syntax) {
        return ApiError::bad_request(fmt::format("Failed to parse the request body as JSON: {}", error.message()));
    }
    return ApiError::bad_request(
        fmt::format("Failed to deserialize the JSON body into the target type: {}", error.message()));
}

// Errors other than ReadError pass through unchanged and are not turned into bad requests.
template <typename Read>
auto parse_body(std::string_view body, Read&& read) {
    try {
        return document::decode_document(document::read_json(body), std::forward<Read>(read));
    } catch (const ReadError& error) {
        throw refusal(error);
    }
}

// Every list item must be a string, and a failing item throws a ReadError for parse_body to turn
// into a refusal.
std::vector<std::string> read_strings(Decoder& d, NodeId id) {
    return d.read_list(id, [&](NodeId item) { return d.read_string(item); });
}

}  // namespace

RuleListMutationRequest parse_rule_list_mutation_request(std::string_view body) {
    // Each field spec pairs a key with a callback that writes into out, which read_struct invokes
    // for the keys it finds.
    return parse_body(body, [](Decoder& d, NodeId root) {
        RuleListMutationRequest out;
        const FieldSpec fields[] = {
            {"items", false, [&](NodeId v) { out.items = read_strings(d, v); }},
            {"ids", false, [&](NodeId v) { out.ids = d.read_list(v, [&](NodeId i) { return d.read_i64(i); }); }},
        };
        d.read_struct(root, "RuleListMutationRequest", fields);
        return out;
    });
}

RuleUpdateRequest parse_rule_update_request(std::string_view body) {
    return parse_body(body, [](Decoder& d, NodeId root) {
        RuleUpdateRequest out;
        const FieldSpec fields[] = {
            {"value", true, [&](NodeId v) { out.value = d.read_string(v); }},
        };
        d.read_struct(root, "RuleUpdateRequest", fields);
        return out;
    });
}

DomainImportRequest parse_domain_import_request(std::string_view body) {
    return parse_body(body, [](Decoder& d, NodeId root) {
        DomainImportRequest out;
        const FieldSpec fields[] = {
            {"domains", true, [&](NodeId v) { out.domains = read_strings(d, v); }},
        };
        d.read_struct(root, "DomainImportRequest", fields);
        return out;
    });
}

config::Config parse_config_body(std::string_view body) {
    return parse_body(body, [](Decoder& d, NodeId root) { return config::read_config(d, root); });
}

// The content type is checked before any body byte is read, so a wrong type is refused without
// buffering.
Task<std::string> read_json_body(ApiRequest& request) {
    const auto content_type = request.header("content-type");
    if (!content_type || !is_json_content_type(*content_type)) {
        throw ApiError::bad_request("Expected request with `Content-Type: application/json`");
    }
    // A request with no body reader gives empty text, which the JSON parse then refuses.
    if (request.body == nullptr) {
        co_return std::string();
    }
    std::string failure;
    try {
        co_return co_await request.body->read_all(kJsonBodyLimit);
    } catch (...) {
        // A connection being shut down is no bad request.
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        failure = to_error(std::current_exception()).message();
    }
    // The throw comes after the catch block, so the failure's message was saved into failure
    // before the exception was released.
    throw ApiError::bad_request(fmt::format("Failed to buffer the request body: {}", failure));
}

Task<RuleListMutationRequest> read_rule_list_mutation_request(ApiRequest& request) {
    co_return parse_rule_list_mutation_request(co_await read_json_body(request));
}

Task<RuleUpdateRequest> read_rule_update_request(ApiRequest& request) {
    co_return parse_rule_update_request(co_await read_json_body(request));
}

Task<DomainImportRequest> read_domain_import_request(ApiRequest& request) {
    co_return parse_domain_import_request(co_await read_json_body(request));
}

Task<config::Config> read_config_request(ApiRequest& request) {
    co_return parse_config_body(co_await read_json_body(request));
}

}  // namespace tarnwick::api
