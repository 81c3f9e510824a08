#pragma once

#include <memory>
#include <utility>

#include "async/async_mutex.hpp"
#include "async/task_types.hpp"
#include "config/config.hpp"
#include "process/process_command.hpp"

namespace tarnwick::process {

// One app's configuration as its supervisor reads it before each start and after each exit.
using SharedAppConfig = std::shared_ptr<AsyncGuarded<config::NamespaceConfig>>;

// The rest of the daemon's way to one app's supervisor. Copies share the configuration and are
// further senders on the same command channel; the supervisor holds its only receiving end.
class AppProcessHandle {
public:
    // A handle on `app` and the receiving end of its new command channel, for the supervisor.
    static std::pair<AppProcessHandle, CommandReceiver> create(const Executor& executor, config::NamespaceConfig app);

    // Replaces the whole configuration the supervisor uses from its next start on (and, for the
    // restart policy, from the child's next exit); the running child is left alone. Never fails.
    Task<void> update_config(config::NamespaceConfig app) const;

    // Queues a restart, waiting while the channel is full. Fails with "cannot send restart command
    // to app supervisor" over "channel closed" once the supervisor has ended.
    Task<void> restart() const;

    const SharedAppConfig& config() const noexcept { return config_; }

private:
    AppProcessHandle(SharedAppConfig config, CommandSender commands)
        : config_(std::move(config)), commands_(std::move(commands)) {}

    SharedAppConfig config_;
    CommandSender commands_;
};

}  // namespace tarnwick::process
