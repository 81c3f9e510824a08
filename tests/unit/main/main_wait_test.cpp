// The main wait ends on an interrupt or on the shutdown channel; interrupts stay harmless after it.
#include <csignal>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "async/shutdown_channel.hpp"
#include "main/interrupt_signal.hpp"
#include "main/main_wait.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::daemon {
namespace {

using testing::LogCapture;

std::vector<std::string> core_messages(const LogCapture& log) {
    std::vector<std::string> messages;
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.target, "tarnwick_core");
        EXPECT_EQ(record.level, log::Level::Info);
        messages.push_back(record.message);
    }
    return messages;
}

// Both cases in one test: each leaves SIGINT ignored for the rest of this process.
TEST(MainWaitTest, EndsOnAnInterruptOrAnyOutcomeOfTheShutdownChannel) {
    Runtime runtime(2);
    const auto shutdown = make_shutdown_channel(runtime.executor());

    {
        LogCapture log;
        auto receiver = shutdown.subscribe();
        InterruptSignal interrupt(runtime.executor());
        // Arrives before the wait: still counted.
        ASSERT_EQ(std::raise(SIGINT), 0);
        EXPECT_EQ(runtime.block_on(wait_for_shutdown_trigger(interrupt, receiver)), ShutdownTrigger::Interrupt);
        EXPECT_EQ(core_messages(log), std::vector<std::string>{"shutdown signal received"});
        // A second interrupt while the handler is in place does nothing but wake a wait.
        ASSERT_EQ(std::raise(SIGINT), 0);
    }
    // Gone: SIGINT stays ignored until exit.
    ASSERT_EQ(std::raise(SIGINT), 0);

    for (const bool close_instead : {false, true}) {
        SCOPED_TRACE(close_instead ? "every sender gone" : "a message");
        LogCapture log;
        auto sender = std::optional<ShutdownSender>(make_shutdown_channel(runtime.executor()));
        auto receiver = sender->subscribe();
        InterruptSignal interrupt(runtime.executor());
        if (close_instead) {
            sender.reset();
        } else {
            sender->send(ShutdownMessage{});
        }
        EXPECT_EQ(runtime.block_on(wait_for_shutdown_trigger(interrupt, receiver)), ShutdownTrigger::RestartRequest);
        EXPECT_EQ(core_messages(log), std::vector<std::string>{"service restart requested"});
    }
}

}  // namespace
}  // namespace tarnwick::daemon
