#include "dns/local_answer.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "dns/message_builder.hpp"

namespace tarnwick::dns {

Header local_answer_header(const Header& request, std::uint8_t rcode) {
    return Header{
        .id = request.id,
        .qr = true,
        .opcode = request.opcode,
        .rd = request.rd,
        .ra = true,
        .rcode = static_cast<std::uint8_t>(rcode & 0x0F),
    };
}

std::vector<std::uint8_t> build_servfail_response(const Message& request) {
    return with_context("cannot encode SERVFAIL response", [&] {
        MessageBuilder builder(local_answer_header(request.header(), response_code::ServFail));
        for (const auto& question : request.questions()) {
            builder.add_question(question.name, question.type, question.klass);
        }
        auto bytes = std::move(builder).finish();
        // Only a request whose names point into earlier label data gets here; a SERVFAIL longer
        // than its request would make the daemon an amplifier towards an unchecked source.
        if (bytes.size() > request.wire().size()) {
            throw Error(fmt::format("dns SERVFAIL answer of {} bytes would be longer than its request of {} bytes",
                                    bytes.size(), request.wire().size()));
        }
        return bytes;
    });
}

}  // namespace tarnwick::dns
