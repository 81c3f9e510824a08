#include "dns/local_answer.hpp"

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
        return std::move(builder).finish();
    });
}

}  // namespace tarnwick::dns
