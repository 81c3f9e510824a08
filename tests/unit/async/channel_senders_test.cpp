// Both channel kinds count their senders the same way: every copy counts, a moved-from sender does
// not, an assignment drops the old channel's share, and the channel closes with the last one.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <utility>

#include "async/bounded_channel.hpp"
#include "async/broadcast.hpp"
#include "async/runtime.hpp"

namespace tarnwick {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

struct Bounded {
    using Sender = BoundedSender<int>;
    using Receiver = BoundedReceiver<int>;
    static std::pair<Sender, Receiver> make(Runtime& runtime) {
        return make_bounded_channel<int>(runtime.executor(), 4);
    }
    // True once the receiver is told that every sender is gone; a receive that would wait is not.
    // With one worker the receive runs up to its wait before the racing post completes.
    static bool closed(Runtime& runtime, Receiver& receiver) {
        const auto raced = runtime.block_on([](Receiver& rx) -> Task<std::variant<std::optional<int>, std::monostate>> {
            co_return co_await (rx.receive() || boost::asio::post(boost::asio::use_awaitable));
        }(receiver));
        return raced.index() == 0 && !std::get<0>(raced);
    }
};

struct Broadcast {
    using Sender = BroadcastSender<int>;
    using Receiver = BroadcastReceiver<int>;
    static std::pair<Sender, Receiver> make(Runtime& runtime) { return make_broadcast<int>(runtime.executor(), 4); }
    static bool closed(Runtime&, Receiver& receiver) {
        const auto result = receiver.try_receive();
        return result && std::holds_alternative<BroadcastClosed>(*result);
    }
};

template <typename Kind>
class ChannelSendersTest : public ::testing::Test {
protected:
    Runtime runtime_{1};
};

using Kinds = ::testing::Types<Bounded, Broadcast>;
TYPED_TEST_SUITE(ChannelSendersTest, Kinds);

TYPED_TEST(ChannelSendersTest, CopiesCountAndTheLastOneClosesTheChannel) {
    auto& runtime = this->runtime_;
    auto [sender, receiver] = TypeParam::make(runtime);
    std::optional<typename TypeParam::Sender> copy(sender);
    { auto moved = std::move(sender); }  // the original's share goes with the sender it moved into
    EXPECT_FALSE(TypeParam::closed(runtime, receiver));
    auto& self = *copy;
    *copy = self;  // a copy of itself: counted once, as before
    EXPECT_FALSE(TypeParam::closed(runtime, receiver));
    copy.reset();
    EXPECT_TRUE(TypeParam::closed(runtime, receiver));
}

TYPED_TEST(ChannelSendersTest, AssignmentDropsTheOldChannelsShare) {
    auto& runtime = this->runtime_;
    auto [first, first_receiver] = TypeParam::make(runtime);
    auto [second, second_receiver] = TypeParam::make(runtime);
    std::optional<typename TypeParam::Sender> other(second);
    first = second;  // copy-assigned: the first channel loses its only sender
    EXPECT_TRUE(TypeParam::closed(runtime, first_receiver));
    { auto gone = std::move(second); }
    *other = std::move(first);  // move-assigned: the moved share replaces the old one; one is left
    EXPECT_FALSE(TypeParam::closed(runtime, second_receiver));
    other.reset();
    EXPECT_TRUE(TypeParam::closed(runtime, second_receiver));
}

}  // namespace
}  // namespace tarnwick
