#include "process/app_process_handle.hpp"

namespace tarnwick::process {
namespace {

// Free coroutines holding their own copies, so a caller may drop its handle while one is pending.
Task<void> replace_config(SharedAppConfig config, config::NamespaceConfig app) {
    auto guard = co_await config->lock();
    *guard = std::move(app);
}

Task<void> send_restart(CommandSender commands) {
    try {
        co_await commands.send(ProcessCommand::Restart);
    } catch (const Error& error) {
        // Only the closed channel; a cancelled wait stays a cancellation.
        throw error.context("cannot send restart command to app supervisor");
    }
}

}  // namespace

std::pair<AppProcessHandle, CommandReceiver> AppProcessHandle::create(const Executor& executor,
                                                                      config::NamespaceConfig app) {
    auto config = std::make_shared<AsyncGuarded<config::NamespaceConfig>>(std::move(app));
    auto [sender, receiver] = make_bounded_channel<ProcessCommand>(executor, kCommandCapacity);
    return {AppProcessHandle(std::move(config), std::move(sender)), std::move(receiver)};
}

Task<void> AppProcessHandle::update_config(config::NamespaceConfig app) const {
    return replace_config(config_, std::move(app));
}

Task<void> AppProcessHandle::restart() const { return send_restart(commands_); }

}  // namespace tarnwick::process
