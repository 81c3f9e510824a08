// The store's stop, for the daemon's orderly end: whatever a call is doing then, it ends soon, and
// what its statements committed before stays.
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "rules/sqlite.hpp"
#include "rules_test_support.hpp"

namespace tarnwick::rules {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A safety net for a call that does not end, far above any wait these tests expect.
constexpr auto kCallLimit = 30s;

// Whether thread `tid` of this process sleeps in a futex call (a wake-up call does not sleep).
bool sleeps_in_futex(pid_t tid) {
    std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto after_name = line.rfind(')');
    if (after_name == std::string::npos || line.substr(after_name, 4) != ") S ") {
        return false;
    }
    std::ifstream syscall(fmt::format("/proc/self/task/{}/syscall", tid));
    long number = -1;
    return syscall >> number && number == SYS_futex;
}

// One store call on a thread of its own: its error text ("no error" when it succeeded) once ended.
class Call {
public:
    explicit Call(std::function<void()> fn)
        : tid_future_(tid_.get_future()), outcome_future_(outcome_.get_future()), thread_([this, fn = std::move(fn)] {
              tid_.set_value(::gettid());
              outcome_.set_value(error_text(fn));
          }) {}

    // Until the call sleeps in a futex wait: a pause of its wait for another connection's lock, or
    // its wait for the store's connection, since nothing else in these calls sleeps (or until it
    // has ended).
    void wait_until_blocked() {
        const pid_t tid = tid_future_.get();
        while (!ended() && !sleeps_in_futex(tid)) {
            std::this_thread::yield();
        }
    }

    bool ended() const { return outcome_future_.wait_for(0s) == std::future_status::ready; }

    std::string outcome() {
        if (outcome_future_.wait_for(kCallLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not end";
            return "<still running>";
        }
        return outcome_future_.get();
    }

private:
    std::promise<pid_t> tid_;
    std::promise<std::string> outcome_;
    std::shared_future<pid_t> tid_future_;
    std::future<std::string> outcome_future_;
    std::jthread thread_;  // last: joined before the rest goes
};

class RulesStoreStopTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path db = dir / "rules.sqlite3";
    RulesStore store = RulesStore::open(db);
};

// SQL function entered(): tells the test, once, that the statement calling it runs.
struct Entered {
    std::promise<void> running;
    std::atomic<bool> told{false};

    static void function(sqlite3_context* context, int /*argc*/, sqlite3_value** /*argv*/) {
        auto* self = static_cast<Entered*>(sqlite3_user_data(context));
        if (!self->told.exchange(true)) {
            self->running.set_value();
        }
        sqlite3_result_int(context, 1);
    }
};

// A statement that would count for minutes is interrupted.
TEST_F(RulesStoreStopTest, InterruptsTheStatementThatRuns) {
    Entered entered;
    Call call([&] {
        RulesStoreTestAccess::run_locked(store, [&](sqlite::Connection& conn) {
            ASSERT_EQ(sqlite3_create_function(conn.handle(), "entered", 0, SQLITE_UTF8, &entered, Entered::function,
                                              nullptr, nullptr),
                      SQLITE_OK);
            auto statement = conn.prepare(
                "WITH RECURSIVE n(x) AS (SELECT entered() UNION ALL SELECT x + 1 FROM n WHERE x < 1000000000) "
                "SELECT count(*) FROM n");
            statement.step();
        });
    });
    entered.running.get_future().wait();
    store.stop();
    EXPECT_EQ(call.outcome(), "interrupted");
}

// A wait for another process's write lock gives up at the stop, long before its time-out of 5 s.
TEST_F(RulesStoreStopTest, AWaitForAnotherProcesssLockGivesUp) {
    RawDb other(db);
    other.exec("BEGIN EXCLUSIVE");
    const auto start = Clock::now();
    Call call([&] { store.add_rules("app", RuleKind::Ips, {"10.0.0.1"}); });
    call.wait_until_blocked();
    ASSERT_FALSE(call.ended());
    store.stop();
    EXPECT_EQ(call.outcome(), "database is locked");
    EXPECT_LT(Clock::now() - start, 5000ms);
    other.exec("COMMIT");
    EXPECT_EQ(other.query("SELECT count(*) FROM app_rules"), "0");
}

// Calls waiting for the connection fail at once while the one holding it goes on; later calls fail
// before they wait.
TEST_F(RulesStoreStopTest, CallsWaitingForTheConnectionAndLaterCallsFailAtOnce) {
    std::promise<void> holding;
    std::promise<void> release;
    Call holder([&] {
        RulesStoreTestAccess::run_locked(store, [&](sqlite::Connection&) {
            holding.set_value();
            release.get_future().wait();
        });
    });
    holding.get_future().wait();
    Call first([&] { store.add_rules("app", RuleKind::Ports, {"tcp/80"}); });
    Call second([&] { store.list_values("app", RuleKind::Ports); });
    first.wait_until_blocked();
    second.wait_until_blocked();
    store.stop();
    EXPECT_EQ(first.outcome(), "interrupted");
    EXPECT_EQ(second.outcome(), "interrupted");
    EXPECT_FALSE(holder.ended());
    release.set_value();
    EXPECT_EQ(holder.outcome(), "no error");

    config::Config config;
    config.apps.push_back({.name = "app", .domains = {"a.com"}});
    EXPECT_EQ(error_text([&] { store.migrate_from_yaml(config); }), "interrupted");
    EXPECT_EQ(config.apps[0].domains, std::vector<std::string>{"a.com"});
    EXPECT_EQ(error_text([&] { store.hydrate_apps(config.apps); }), "interrupted");
    RawDb raw(db);
    EXPECT_EQ(raw.query("SELECT count(*) FROM app_rules"), "0");
}

// An addition of many rules, one statement each, stops between two of them (or in one): the rows
// stored before stay, in the order they were given, and nothing after them is written.
TEST_F(RulesStoreStopTest, ALongAdditionKeepsTheRowsStoredBeforeTheStop) {
    constexpr int kDomains = 50'000;
    std::vector<std::string> domains;
    std::vector<std::string> normalized;
    for (int i = 0; i < kDomains; ++i) {
        domains.push_back(fmt::format("d{}.cut.test", i));
        normalized.push_back(domains.back());
        normalized.push_back("*." + domains.back());
    }
    Call call([&] { store.add_rules("app", RuleKind::Domains, domains); });
    RawDb raw(db);
    while (raw.query("SELECT count(*) FROM app_rules") == "0") {
        ASSERT_FALSE(call.ended());
        std::this_thread::yield();
    }
    store.stop();
    EXPECT_EQ(call.outcome(), "interrupted");

    const std::string stored = raw.query("SELECT value FROM app_rules ORDER BY id");
    std::vector<std::string> values;
    for (std::size_t at = 0; at <= stored.size();) {
        const auto end = std::min(stored.find('\n', at), stored.size());
        values.push_back(stored.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_LT(values.size(), normalized.size());
    normalized.resize(values.size());
    EXPECT_EQ(values, normalized);
}

}  // namespace
}  // namespace tarnwick::rules
