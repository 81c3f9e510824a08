#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "rules/rule_kind.hpp"
#include "rules/rule_results.hpp"

namespace tarnwick::rules {

namespace sqlite {
class Connection;
}

// The handle on the rules database: one SQLite connection behind one blocking mutex. Copies share the
// connection; it closes with the last copy. Every call is synchronous and blocks its thread while
// another call holds the mutex. Errors are thrown as tarnwick::Error. The store writes no log.
class RulesStore {
public:
    // Creates the parent directories and the database when missing and brings the schema up to date.
    static RulesStore open(const std::filesystem::path& path);

    // Values are normalised first; a bad value fails the call before anything is written.
    RuleMutationResult add_rules(std::string_view app, RuleKind kind, std::vector<std::string> values) const;
    // A domain normalises to itself and its "*." form, so both go.
    RuleMutationResult delete_rules(std::string_view app, RuleKind kind, std::vector<std::string> values) const;
    // Ids of other apps or kinds are skipped like unknown ones.
    RuleMutationResult delete_rules_by_ids(std::string_view app, RuleKind kind,
                                           std::span<const std::int64_t> ids) const;
    // "rule not found: id={}" for an id of no rule of this app and kind; a value that another rule
    // holds fails with "cannot update rule id={}" over SQLite's constraint error.
    RuleUpdateResult update_rule_by_id(std::string_view app, RuleKind kind, std::int64_t id,
                                       std::string_view value) const;
    // Ordered by the bytes of the value. A search, even an empty one, matches lower(value) LIKE
    // "%<search lower-cased>%", with "%" and "_" in it acting as wildcards.
    RuleListPage list_page(std::string_view app, RuleKind kind, std::uint64_t offset, std::uint64_t limit,
                           std::optional<std::string_view> search) const;
    std::vector<std::string> list_values(std::string_view app, RuleKind kind) const;

    // Copies of `apps`, in their order, with the four rule lists read from the database.
    std::vector<config::NamespaceConfig> hydrate_apps(const std::vector<config::NamespaceConfig>& apps) const;
    // Moves every app's non-empty rule lists into the database, emptying each list once it is stored.
    // True when there was anything to move. The whitelist is not touched.
    bool migrate_from_yaml(config::Config& config) const;

    // Ends every call soon, for the daemon's stop; safe from any thread and without blocking. The
    // statement that runs is interrupted, a wait for another process's lock gives up ("database is
    // locked"), and the calls waiting for the connection, every later statement of a running call
    // and every later call fail at once with "interrupted". Like any error part-way, it keeps what
    // the statements before it committed. Cannot be undone.
    void stop() const noexcept;

private:
    struct State;
    friend class RulesStoreTestAccess;

    explicit RulesStore(std::shared_ptr<State> state) : conn_(std::move(state)) {}

    // Runs `body` with the mutex held. A tarnwick::Error is an ordinary failure; anything else that
    // escapes poisons the store, and from then on every call fails.
    void with_lock(const std::function<void(sqlite::Connection&)>& body) const;
    static std::uint64_t count_locked(sqlite::Connection& conn, std::string_view app, RuleKind kind);

    std::shared_ptr<State> conn_;
};

}  // namespace tarnwick::rules
