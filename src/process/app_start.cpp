/*
 * Starts one app inside its named network namespace and turns each spawn failure into a message
 * naming the app and the failed stage. A local holds the namespace open for the whole spawn_child
 * call, so its descriptor stays valid while the child is set up. The SpawnError's stage picks the
 * wording of the message.
 */
#include "process/app_start.hpp"

#include <fmt/format.h>
#include <optional>
#include <string>

#include "common/client_text.hpp"
#include "common/log.hpp"
#include "networking/netns.hpp"
#include "process/args_list_text.hpp"

namespace tarnwick::process {
namespace {

std::string open_failure(const config::NamespaceConfig& app, std::string_view namespace_name) {
    return fmt::format("app={} cannot open namespace {}", app.name, namespace_name);
}

// Wraps an open failure in the same text that a SpawnStage::OpenNamespace failure gets below, so
// both read alike.
networking::NamedNamespace open_namespace(const config::NamespaceConfig& app, std::string_view namespace_name) {
    try {
        return networking::NamedNamespace::open(namespace_name);
    } catch (const Error& error) {
        throw error.context(open_failure(app, namespace_name));
    }
}

SpawnOptions child_options(const config::NamespaceConfig& app, int namespace_fd) {
    SpawnOptions options;
    options.program = app.command;
    options.args = app.args;
    options.stdin_mode = StdinMode::Null;
    options.stdout_mode = OutputMode::Inherit;
    options.stderr_mode = OutputMode::Inherit;
    // The descriptor is only borrowed: netns owns it and closes it when start_app returns.
    options.network_namespace = NetnsFd{namespace_fd};
    // Whatever the app starts stays in its group, where a kill of the app reaches it too.
    options.own_process_group = true;
    return options;
}

}  // namespace

ChildProcess start_app(const Executor& executor, const config::NamespaceConfig& app, std::string_view namespace_name) {
    const networking::NamedNamespace netns = open_namespace(app, namespace_name);
    TW_INFO(log::target::process, "app={} spawning in namespace={} command={} args={}", log::client_text(app.name),
            namespace_name, log::client_text(app.command), log::client_text(args_list_text(app.args)));
    try {
        return spawn_child(executor, child_options(app, netns.fd()));
    } catch (const SpawnError& error) {
        // A Start failure leaves the switch and gets the general "cannot be spawned" context after
        // it.
        switch (error.stage()) {
            case SpawnStage::OpenNamespace: throw Error(error.chain()).context(open_failure(app, namespace_name));
            case SpawnStage::EnterNamespace:
                throw Error(error.chain())
                    .context(fmt::format("app={} cannot enter namespace {}", app.name, namespace_name));
            case SpawnStage::Start: break;
        }
        throw Error(error.chain()).context(fmt::format("app={} cannot be spawned", app.name));
    }
}

}  // namespace tarnwick::process
