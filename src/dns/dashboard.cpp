/*
 * Answers the dashboard name locally instead of forwarding. make_dashboard_alias settles the name,
 * in question form, and an address: the configured one, else the host's source address toward the
 * default route. build_dashboard_response then takes a parsed request and returns the encoded
 * reply, plus the fields to log, whenever its first question names the alias.
 */
#include "dns/dashboard.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "dns/domain_match.hpp"
#include "dns/local_answer.hpp"
#include "dns/message_builder.hpp"

namespace tarnwick::dns {

IpAddress detect_local_ip() {
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        throw os_error_context("cannot bind local IP detection socket", errno);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The zeroed port lets the kernel choose one; only the address that connect settles matters
    // here.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw os_error_context("cannot bind local IP detection socket", errno);
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    remote.sin_addr.s_addr = htonl(0x01010101);
    // Connecting a UDP socket sends no packet, but it makes the kernel fix a route and a source
    // address, which getsockname reads next.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        throw os_error_context("cannot detect local IP from default route", errno);
    }
    sockaddr_in chosen{};
    socklen_t length = sizeof chosen;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&chosen), &length) != 0) {
        throw os_error_context("cannot read local IP detection socket address", errno);
    }
    // The socket gives the address in network order; ntohl turns it into the host-order value
    // IpAddress::v4 is built from here.
    return IpAddress::v4(ntohl(chosen.sin_addr.s_addr));
}

std::string dashboard_domain_form(std::string_view configured) {
    const std::string normalised = normalize_domain(std::string(configured));
    std::string decoded;
    std::size_t start = 0;
    // The test is `<=` so that an empty name still passes once, as one empty label, and the loop
    // ends through the break below.
    while (start <= normalised.size()) {
        // find returns npos for the last label, so min turns that into the string's end. For
        // "xn--bcher-kva.de", the dot falls at 13, then the end at 16 gives "de" and the break.
        const std::size_t dot = std::min(normalised.find('.', start), normalised.size());
        const std::string_view label = std::string_view(normalised).substr(start, dot - start);
        if (label.starts_with("xn--")) {
            append_label_text({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, true, decoded);
        } else {
            decoded.append(label);
        }
        if (dot == normalised.size()) {
            break;
        }
        decoded.push_back('.');
        start = dot + 1;
    }
    // Normalising again puts decoded labels in the same form as labels that were plain text.
    return normalize_domain(std::move(decoded));
}

std::optional<DashboardAlias> make_dashboard_alias(const config::DnsDashboardConfig& dashboard) {
    if (!dashboard.enabled) {
        return std::nullopt;
    }
    DashboardAlias alias{.domain = dashboard_domain_form(dashboard.domain), .ttl_secs = dashboard.ttl_secs};
    // A name that normalises to nothing gives no alias, and no address is looked for.
    if (alias.domain.empty()) {
        return std::nullopt;
    }
    if (dashboard.addr) {
        alias.addr = *dashboard.addr;
    } else {
        // Detection runs only without a configured address; only Error is caught here, and any
        // other exception passes to the caller.
        try {
            alias.addr = detect_local_ip();
        } catch (const Error&) {
            return std::nullopt;  // no dashboard answer, and by design no record of why
        }
    }
    TW_INFO(log::target::dns, "dns dashboard alias enabled domain={} addr={} ttl_secs={}", alias.domain,
            alias.addr.to_string(), alias.ttl_secs);
    return alias;
}

std::optional<DashboardAnswer> build_dashboard_response(const DashboardAlias& alias, const Message& request) {
    if (request.questions().empty()) {
        return std::nullopt;
    }
    const Question& question = request.questions().front();
    // Only the first question is compared, in normalised text, with the alias's stored form.
    if (normalize_domain(question.name.to_text()) != alias.domain) {
        return std::nullopt;
    }
    const bool v4 = alias.addr.is_v4();
    // ANY, or the type matching the address family, gets the record. Any other type, such as AAAA
    // for an IPv4 alias, gets NoError with the question and an empty answer.
    const bool wants_record =
        question.type == record_type::ANY || question.type == (v4 ? record_type::A : record_type::AAAA);
    DashboardAnswer answer;
    answer.log.code = "NoError";
    answer.bytes = with_context("cannot encode dashboard DNS response", [&] {
        MessageBuilder builder(local_answer_header(request.header(), response_code::NoError));
        builder.add_question(question.name, question.type, question.klass);
        if (wants_record) {
            builder.add_record(Section::Answer, question.name, v4 ? record_type::A : record_type::AAAA,
                               record_class::IN, alias.ttl_secs, alias.addr.octets());
        }
        return std::move(builder).finish();
    });
    // The log lists the address only when the reply carries it.
    if (wants_record) {
        (v4 ? answer.log.a_records : answer.log.aaaa_records).push_back(alias.addr);
    }
    return answer;
}

}  // namespace tarnwick::dns
