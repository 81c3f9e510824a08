#pragma once

#include <string>
#include <string_view>

#include "async/shutdown_channel.hpp"
#include "async/task.hpp"
#include "async/task_types.hpp"
#include "process/app_process_handle.hpp"
#include "process/process_command.hpp"
#include "process/restart_backoff.hpp"

namespace tarnwick::process {

// Runs one app for as long as the daemon wants it: each cycle copies the shared configuration,
// starts the app's command inside the namespace `namespace_name`, and waits for the first of the
// shutdown message, a command and the child's end. A restart command, or an end under policy
// "always", is followed by `backoff` (during which only shutdown is heard; commands stay queued)
// and the next cycle. Ends with success on shutdown, when every command sender is gone, and when
// the child ends under policy "never"; fails when a start or the wait for the child fails. Records
// go to the process target, each naming the app as the cycle's copy names it.
// The app leads a process group of its own: every kill reaches the whole group, and what is left of
// it when the app ends on its own under "always" is killed at once (with a debug record). After
// each of these kills (shutdown, restart, channel closed, an end under "always") every other
// process in the namespace goes too (end_namespace_processes, records of the process target), so a
// process that left the group does not outlive its instance and the next one starts in an empty
// namespace. An app that ends under "never" leaves all it started running. Cancelled itself, the
// supervisor kills its running child as on shutdown, logs "app={} stopped by cancellation" and
// ends as cancelled.
Task<void> supervise_process(std::string namespace_name, SharedAppConfig config, RestartBackoff backoff,
                             ShutdownReceiver shutdown, CommandReceiver commands);

// Starts supervise_process as the supervisor task of the app named `app_name` (its name at start-up).
// A failure ends the task with the error record "app={} supervisor failed: {:#}" under the core
// target; nothing starts it again.
JoinHandle spawn_supervisor(const Executor& executor, std::string_view app_name, std::string namespace_name,
                            SharedAppConfig config, RestartBackoff backoff, ShutdownReceiver shutdown,
                            CommandReceiver commands);

}  // namespace tarnwick::process
