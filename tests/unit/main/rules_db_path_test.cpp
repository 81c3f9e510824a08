// Where the rules database lies for a given canonical configuration path.
#include <gtest/gtest.h>

#include "main/rules_db_path.hpp"

namespace tarnwick::daemon {
namespace {

// Only a path that is /etc/tarnwick or lies below it maps to the fixed file, compared by whole
// components from the root. Any other config gets a sibling file whose last extension is replaced
// by sqlite3, or gains one when there is none. A leading dot, as in .hidden, does not count as an
// extension, and a trailing dot counts as an empty one.
TEST(RulesDbPathTest, EtcTarnwickUsesVarLibOtherwiseTheSiblingFile) {
    const struct {
        const char* config;
        const char* db;
    } cases[] = {
        {"/etc/tarnwick/daemon.yaml", "/var/lib/tarnwick/rules.sqlite3"},
        {"/etc/tarnwick/sub/dir/apps.yml", "/var/lib/tarnwick/rules.sqlite3"},
        {"/etc/tarnwick/noext", "/var/lib/tarnwick/rules.sqlite3"},
        {"/etc/tarnwick", "/var/lib/tarnwick/rules.sqlite3"},
        {"/etc/tarnwick2/apps.yaml", "/etc/tarnwick2/apps.sqlite3"},
        {"/etc/tarnwick.yaml", "/etc/tarnwick.sqlite3"},
        {"/etc/apps.yaml", "/etc/apps.sqlite3"},
        {"/srv/etc/tarnwick/apps.yaml", "/srv/etc/tarnwick/apps.sqlite3"},
        {"/srv/x/apps.yaml", "/srv/x/apps.sqlite3"},
        {"/srv/x/apps", "/srv/x/apps.sqlite3"},
        {"/srv/x/apps.tar.yaml", "/srv/x/apps.tar.sqlite3"},
        {"/srv/x/apps.", "/srv/x/apps.sqlite3"},
        {"/srv/x/.hidden", "/srv/x/.hidden.sqlite3"},
        {"/srv/x/.hidden.yaml", "/srv/x/.hidden.sqlite3"},
        {"/srv/x.d/apps", "/srv/x.d/apps.sqlite3"},
        {"/srv/x/rules.sqlite3", "/srv/x/rules.sqlite3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(default_rules_db_path(c.config), std::filesystem::path(c.db));
    }
}

}  // namespace
}  // namespace tarnwick::daemon
