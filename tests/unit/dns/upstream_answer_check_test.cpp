// Which bytes from an upstream may be taken as the answer to a request.
#include <gtest/gtest.h>

#include "dns/upstream_answer_check.hpp"
#include "unit/dns/dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using namespace tarnwick::dns::testing;

TEST(UpstreamAnswerCheck, TakesOnlyAWholeHeaderWithTheIdAndTheResponseBit) {
    const auto good = answer("a.test", record_type::A, response_code::NoError, {a_record("a.test", "192.0.2.1")});
    auto other_id = good;
    other_id[1] ^= 0x01;
    auto query_bit = good;
    query_bit[2] &= 0x7F;
    const std::vector<std::uint8_t> header_only(good.begin(), good.begin() + 12);
    const std::vector<std::uint8_t> cut(good.begin(), good.begin() + 11);
    const auto negative = answer("a.test", record_type::A, response_code::NXDomain, {});

    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool taken;
    } cases[] = {
        {"the answer", good, true},
        {"a negative answer: judged later, not here", negative, true},
        {"a bare header", header_only, true},
        {"another id", other_id, false},
        {"the query bit", query_bit, false},
        {"eleven bytes", cut, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answers_request(c.bytes, 0x1234), c.taken);
    }
}

}  // namespace
}  // namespace tarnwick::dns
