// Which names are the daemon's: a prefix and a slot in the one form the daemon writes it.
#include <gtest/gtest.h>
#include <optional>

#include "networking/leftover_slots.hpp"

namespace tarnwick::networking {
namespace {

// A name counts only if it starts with the exact prefix, case-sensitively, and the rest is plain
// decimal digits with no sign, leading zero, space or trailing text, giving a value from 1 to 250.
// A digit run far past any slot, like "twns-99999999999", is refused.
TEST(SlotOfName, OnlyCanonicalSlotsFromOneTo250) {
    struct Case {
        const char* name;
        const char* prefix;
        std::optional<std::uint16_t> slot;
    };
    const Case cases[] = {
        {"twns-1", "twns-", 1},
        {"twns-6", "twns-", 6},
        {"twns-250", "twns-", 250},
        {"twh42", "twh", 42},
        {"twns-251", "twns-", std::nullopt},
        {"twns-0", "twns-", std::nullopt},
        {"twns-01", "twns-", std::nullopt},
        {"twns-+6", "twns-", std::nullopt},
        {"twns--6", "twns-", std::nullopt},
        {"twns-6 ", "twns-", std::nullopt},
        {"twns-", "twns-", std::nullopt},
        {"twns-foo", "twns-", std::nullopt},
        {"twns-6a", "twns-", std::nullopt},
        {"twns-99999999999", "twns-", std::nullopt},
        {"twh1x", "twh", std::nullopt},
        {"twn6", "twh", std::nullopt},
        {"xtwh6", "twh", std::nullopt},
        {"TWH6", "twh", std::nullopt},
    };
    // Each case is traced by the name under test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slot_of_name(c.name, c.prefix), c.slot);
    }
}

}  // namespace
}  // namespace tarnwick::networking
