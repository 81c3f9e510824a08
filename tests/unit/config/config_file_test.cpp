// Loading and saving the configuration file.
#include <algorithm>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "config/config.hpp"
#include "config/config_encode.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::config {
namespace {

using ::tarnwick::testing::read_file;
using ::tarnwick::testing::TempDir;
using ::tarnwick::testing::write_file;

// Smallest document that loads: one app with the two fields validation requires. Text appended by
// other tests either continues this app's mapping or adds more apps.
const std::string kOneApp = "apps:\n  - name: web\n    command: /usr/bin/web\n";

// Turns a load into the error chain it throws, outermost context first, so one comparison checks
// the whole chain. A load that succeeds yields the single entry "loaded", which matches none of
// the expected chains.
std::vector<std::string> load_failure(const std::filesystem::path& path) {
    try {
        Config::load_from_file(path);
        return {"loaded"};
    } catch (const Error& e) {
        return e.chain();
    }
}

// The saving counterpart of load_failure; a save that succeeds yields "saved".
std::vector<std::string> save_failure(const Config& config, const std::filesystem::path& path) {
    try {
        config.save_to_file(path);
        return {"saved"};
    } catch (const Error& e) {
        return e.chain();
    }
}

// Sorted because directory iteration order is unspecified. Tests use the listing to show that a
// load or save left no temporary file behind and removed nothing else.
std::vector<std::string> entries(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the permission, set-id and sticky bits and drops the file type. It uses EXPECT rather than
// ASSERT because gtest's ASSERT macros work only in functions returning void.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Loading numbers the apps from 1 in list order, and a document without a dns key yields the
// default DNS section.
TEST(ConfigFileTest, LoadsValidatesAndNumbers) {
    TempDir dir;
    write_file(dir / "cfg.yaml", kOneApp + "  - name: db\n    command: /usr/bin/db\n");
    const Config config = Config::load_from_file(dir / "cfg.yaml");
    ASSERT_EQ(config.apps.size(), 2u);
    EXPECT_EQ(config.apps[0].index, 1u);
    EXPECT_EQ(config.apps[1].index, 2u);
    EXPECT_EQ(config.dns, DnsConfig{});
}

// Fails as soon as a change to decoding or validation rejects the example file in the source tree.
TEST(ConfigFileTest, TheExampleConfigurationValidates) {
    const Config config = Config::load_from_file(::tarnwick::testing::source_dir() / "examples/tarnwick.yaml");
    ASSERT_FALSE(config.apps.empty());
    EXPECT_EQ(config.apps[0].index, 1u);
}

// Each file is built to fail at a different stage: canonicalizing the path, reading the file,
// parsing the YAML, or validating the result.
TEST(ConfigFileTest, LoadFailures) {
    TempDir dir;
    // Read and parse errors name the canonical path, which differs from dir when the temporary
    // directory lies under a symlink. Expectations are therefore built from this path.
    const auto canonical = std::filesystem::canonical(dir.path());
    std::filesystem::create_directory(dir / "real");
    write_file(dir / "real/broken.yaml", "apps:\n  - name: web\n");
    // Loading through this link reports the target's path, so the link is resolved before the file
    // is read.
    std::filesystem::create_symlink(dir / "real/broken.yaml", dir / "link.yaml");
    write_file(dir / "empty.yaml", "");
    // A bare document marker gets through YAML decoding and fails only in validation, whose
    // message carries no path.
    write_file(dir / "bare.yaml", "---\n");
    // The name ends in a byte that is not valid UTF-8 here, so loading fails while the file is
    // read, before any YAML parsing.
    write_file(dir / "latin1.yaml", "apps:\n  - name: caf\xe9\n");
    write_file(dir / "bad-bind.yaml", kOneApp + "dns:\n  bind: localhost:53\n");
    write_file(dir / "unclosed.yaml",
               "apps:\n  - name: web\n    command: \"/usr/bin/web\n    restart: never\ngateway:\n"
               "  enabled: true\n  lan_ifaces: [eth1]\n");
    write_file(dir / "no-colon.yaml", kOneApp + "whitelist:\n  cidrs: []\n  domains\n");
    write_file(dir / "unclosed-list.yaml", kOneApp + "    args: [a, b\n");
    // In a double-quoted YAML scalar, \_ is U+00A0; a name made only of it is treated as blank.
    write_file(dir / "nbsp-name.yaml", "apps:\n  - name: \"\\_\"\n    command: /usr/bin/web\n");
    // Inside a longer name the same character is not trimmed away; it makes the interface name
    // invalid.
    write_file(dir / "nbsp-lan.yaml", kOneApp + "gateway:\n  enabled: true\n  lan_ifaces: [\"eth\\_0\"]\n");
    // \N is U+0085; trimming treats it as whitespace, so the WAN interface counts as empty.
    write_file(dir / "nel-wan.yaml",
               kOneApp + "gateway:\n  enabled: true\n  lan_ifaces: [eth1]\n  wan_iface: \"\\N\"\n");
    // Failures in canonicalizing echo the path as given, relative ones included; later stages use
    // the canonical form in c.
    const auto c = canonical.string();
    const struct {
        std::filesystem::path path;
        std::vector<std::string> chain;
    } cases[] = {
        {dir / "missing.yaml",
         {"cannot canonicalize config path " + (dir / "missing.yaml").string(),
          "No such file or directory (os error 2)"}},
        {"relative/missing.yaml",
         {"cannot canonicalize config path relative/missing.yaml", "No such file or directory (os error 2)"}},
        {dir / "empty.yaml/x",
         {"cannot canonicalize config path " + (dir / "empty.yaml/x").string(), "Not a directory (os error 20)"}},
        {dir / "real", {"cannot read config " + c + "/real", "Is a directory (os error 21)"}},
        {dir / "latin1.yaml", {"cannot read config " + c + "/latin1.yaml", "stream did not contain valid UTF-8"}},
        {dir / "empty.yaml",
         {"cannot parse yaml " + c + "/empty.yaml", "EOF while parsing a value at line 1 column 0"}},
        {dir / "link.yaml",
         {"cannot parse yaml " + c + "/real/broken.yaml", "apps[0]: missing field `command` at line 2 column 5"}},
        {dir / "bare.yaml", {"config must contain at least one app"}},
        {dir / "bad-bind.yaml",
         {"dns.bind=localhost:53 is not a valid socket address", "invalid socket address syntax"}},
        {dir / "unclosed.yaml",
         {"cannot parse yaml " + c + "/unclosed.yaml", "apps[0].command: illegal EOF in scalar at line 3 column 14"}},
        {dir / "no-colon.yaml",
         {"cannot parse yaml " + c + "/no-colon.yaml",
          "whitelist.domains: could not find expected ':' at line 6 column 3"}},
        {dir / "unclosed-list.yaml",
         {"cannot parse yaml " + c + "/unclosed-list.yaml",
          "apps[0].args[1]: end of sequence flow not found at line 5 column 1"}},
        {dir / "nbsp-name.yaml", {"app #1 has an empty name"}},
        {dir / "nbsp-lan.yaml", {"gateway.lan_ifaces contains an invalid interface name: eth\u00a00"}},
        {dir / "nel-wan.yaml", {"gateway.wan_iface must not be empty when set"}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.path.string());
        EXPECT_EQ(load_failure(t.path), t.chain);
    }
}

// The saved text equals the encoding with index reset to 0, so the slot numbers assigned on load
// are not written. Loading the file assigns them again, which makes the reloaded value compare
// equal.
TEST(ConfigFileTest, SaveWritesEveryKeyAndReadsBack) {
    TempDir dir;
    write_file(dir / "cfg.yaml", kOneApp);
    const Config loaded = Config::load_from_file(dir / "cfg.yaml");
    loaded.save_to_file(dir / "cfg.yaml");
    Config unnumbered = loaded;
    unnumbered.apps[0].index = 0;
    EXPECT_EQ(read_file(dir / "cfg.yaml"), encode_config_yaml(unnumbered));
    EXPECT_EQ(Config::load_from_file(dir / "cfg.yaml"), loaded);
    // Only cfg.yaml remains, so the temporary file used while saving is gone.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"cfg.yaml"});
}

TEST(ConfigFileTest, EscapedCodePointsSurviveSaveAndJson) {
    TempDir dir;
    write_file(dir / "cfg.yaml", kOneApp + "    args: [\"a\\_b\", \"\\N\"]\n");
    const Config loaded = Config::load_from_file(dir / "cfg.yaml");
    EXPECT_EQ(loaded.apps[0].args, (std::vector<std::string>{"a\u00a0b", "\u0085"}));
    loaded.save_to_file(dir / "cfg.yaml");
    EXPECT_EQ(Config::load_from_file(dir / "cfg.yaml"), loaded);
    EXPECT_NE(encode_config_json(loaded).find("\"args\":[\"a\u00a0b\",\"\u0085\"]"), std::string::npos);
}

TEST(ConfigFileTest, SaveKeepsPermissionBitsAndWritesThroughLinks) {
    TempDir dir;
    Config config;
    config.apps.push_back(NamespaceConfig{.name = "web", .command = "/usr/bin/web"});

    write_file(dir / "private.yaml", "old");
    // Saving over an existing file keeps its 0640 mode instead of applying the umask.
    ASSERT_EQ(::chmod((dir / "private.yaml").c_str(), 0640), 0);
    config.save_to_file(dir / "private.yaml");
    EXPECT_EQ(mode_of(dir / "private.yaml"), 0640u);
    EXPECT_EQ(read_file(dir / "private.yaml"), encode_config_yaml(config));

    // The umask is fixed so that the mode of a newly created file is predictable. It is restored
    // at once so that later tests see the previous mask.
    const mode_t old_mask = ::umask(022);
    config.save_to_file(dir / "new.yaml");
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir / "new.yaml"), 0644u);

    std::filesystem::create_directory(dir / "etc");
    write_file(dir / "etc/target.yaml", "old");
    // The link's target is relative, so it resolves against the link's own directory.
    std::filesystem::create_symlink("etc/target.yaml", dir / "link.yaml");
    config.save_to_file(dir / "link.yaml");
    // The save replaces the target's contents and leaves the link itself in place; etc holds no
    // leftover temporary file.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.yaml"));
    EXPECT_EQ(read_file(dir / "etc/target.yaml"), encode_config_yaml(config));
    EXPECT_EQ(entries(dir / "etc"), std::vector<std::string>{"target.yaml"});
}

TEST(ConfigFileTest, SaveKeepsOwnerAndGroup) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another owner needs root";
    }
    TempDir dir;
    Config config;
    config.apps.push_back(NamespaceConfig{.name = "web", .command = "/usr/bin/web"});
    write_file(dir / "cfg.yaml", "old");
    // These IDs are not root's, so a save that recreated the file as the running user would show
    // up as a changed owner or group.
    ASSERT_EQ(::chown((dir / "cfg.yaml").c_str(), 65534, 65533), 0);
    // chmod comes after chown because changing ownership may clear the set-group-ID bit. Mode
    // 02640 includes that bit, so the test also checks that it survives the save.
    ASSERT_EQ(::chmod((dir / "cfg.yaml").c_str(), 02640), 0);

    config.save_to_file(dir / "cfg.yaml");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "cfg.yaml").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 02640u);
    EXPECT_EQ(read_file(dir / "cfg.yaml"), encode_config_yaml(config));
}

// Lowers the file size limit so that writes beyond it fail with EFBIG, as on a full disk.
class FileSizeLimit {
public:
    // Saves the current limits and the SIGXFSZ handler before changing them. Ignoring SIGXFSZ
    // makes an oversized write fail with EFBIG instead of the signal ending the test process. Only
    // the soft limit is lowered, so the destructor can raise it back.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Copying is disabled because two copies would each restore the limit and the handler on
    // destruction.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    // The limits and the handler in force before construction, which the destructor puts back.
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST(ConfigFileTest, FailedSaveLeavesTheOldFileAsItWas) {
    TempDir dir;
    // The comment line makes the old text differ from what save writes, so any partial overwrite
    // would show.
    const std::string old_text = kOneApp + "# the only copy\n";
    write_file(dir / "cfg.yaml", old_text);
    ASSERT_EQ(::chmod((dir / "cfg.yaml").c_str(), 0600), 0);
    Config config;
    config.apps.push_back(NamespaceConfig{.name = "web", .command = "/usr/bin/web"});

    std::vector<std::string> chain;
    {
        // The test relies on 100 bytes being less than the encoded config, so the write fails. The
        // block ends the limit before the checks below read files.
        const FileSizeLimit limit(100);
        chain = save_failure(config, dir / "cfg.yaml");
    }
    EXPECT_EQ(chain, (std::vector<std::string>{"cannot write config " + (dir / "cfg.yaml").string(),
                                               "File too large (os error 27)"}));
    // The old file keeps both its contents and its mode, and no temporary file is left beside it.
    EXPECT_EQ(read_file(dir / "cfg.yaml"), old_text);
    EXPECT_EQ(mode_of(dir / "cfg.yaml"), 0600u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"cfg.yaml"});
}

TEST(ConfigFileTest, SaveFailures) {
    TempDir dir;
    write_file(dir / "file", "x");
    std::filesystem::create_directory(dir / "dir.yaml");
    Config config;
    config.apps.push_back(NamespaceConfig{.name = "web", .command = "/usr/bin/web"});
    const struct {
        std::filesystem::path path;
        std::string cause;
    } cases[] = {
        {dir / "missing/cfg.yaml", "No such file or directory (os error 2)"},
        {dir / "file/cfg.yaml", "Not a directory (os error 20)"},
        {dir / "dir.yaml", "Is a directory (os error 21)"},
    };
    // Each case fails before writing: a missing parent, a regular file used as a parent, and a
    // target that is a directory. The chain names the path as given.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(save_failure(config, c.path),
                  (std::vector<std::string>{"cannot write config " + c.path.string(), c.cause}));
    }
    // The failed saves created nothing, and the directory target was not touched.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dir.yaml", "file"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "dir.yaml"));

    // This byte cannot appear in valid UTF-8, so saving fails during serialization; that error
    // carries no path.
    config.apps[0].args = {"\xff"};
    EXPECT_EQ(save_failure(config, dir / "cfg.yaml"),
              (std::vector<std::string>{"cannot serialize config to yaml", "string is not valid UTF-8"}));
}

// What killed saves of cfg.yaml leave, beside names that only look alike.
void plant_temporary_files(const TempDir& dir) {
    // Only the first two are removed. Each is a regular file named with a dot, the config's file
    // name, ".tmp-" and a suffix of lowercase hexadecimal digits. An empty, mixed or uppercase
    // suffix, another base name, a missing or doubled dot, or an extra extension keeps a file. A
    // directory or symlink with a matching name is kept too.
    for (const char* name :
         {".cfg.yaml.tmp-123", ".cfg.yaml.tmp-0badf00d", ".other.tmp-1", ".cfg2.yaml.tmp-1", ".cfg.yaml.tmp-",
          ".cfg.yaml.tmp-12x", ".cfg.yaml.tmp-ABC", "cfg.yaml.tmp-1", "..cfg.yaml.tmp-1", ".cfg.yaml.tmp-1.yaml"}) {
        write_file(dir / name, kOneApp);
    }
    std::filesystem::create_directory(dir / ".cfg.yaml.tmp-d1");
    write_file(dir / "kept", "x");
    // The link points at a real file, so following the link instead of removing only the link
    // would show up as a change to kept.
    std::filesystem::create_symlink("kept", dir / ".cfg.yaml.tmp-5");
}

// Listed in the sorted order that entries returns.
const std::vector<std::string> kLeftAfterCleanUp = {
    "..cfg.yaml.tmp-1", ".cfg.yaml.tmp-",    ".cfg.yaml.tmp-1.yaml", ".cfg.yaml.tmp-12x",
    ".cfg.yaml.tmp-5",  ".cfg.yaml.tmp-ABC", ".cfg.yaml.tmp-d1",     ".cfg2.yaml.tmp-1",
    ".other.tmp-1",     "cfg.yaml",          "cfg.yaml.tmp-1",       "kept",
};

// Both ways a configuration file is touched: loaded at start-up, saved by the API.
struct FileStep {
    const char* name;
    std::function<void(const std::filesystem::path&)> run;
};

// Both operations run the same stale-file clean-up, so each clean-up test is repeated once per
// operation.
std::vector<FileStep> load_and_save() {
    return {
        {"load", [](const std::filesystem::path& path) { Config::load_from_file(path); }},
        {"save",
         [](const std::filesystem::path& path) {
             Config config;
             config.apps.push_back(NamespaceConfig{.name = "web", .command = "/usr/bin/web"});
             config.save_to_file(path);
         }},
    };
}

// After either operation, exactly the stale files of cfg.yaml are gone. The file behind the
// matching symlink is intact, and cfg.yaml still loads.
TEST(ConfigFileTest, LoadAndSaveRemoveOnlyTheStaleFilesOfTheirConfiguration) {
    for (const auto& c : load_and_save()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "cfg.yaml", kOneApp);
        plant_temporary_files(dir);
        c.run(dir / "cfg.yaml");
        EXPECT_EQ(entries(dir.path()), kLeftAfterCleanUp);
        EXPECT_EQ(read_file(dir / "kept"), "x");
        EXPECT_EQ(Config::load_from_file(dir / "cfg.yaml").apps.size(), 1u);
    }
}

// Through a link, clean-up works beside the resolved target. The stale file in etc goes, while the
// identically named one beside the link stays.
TEST(ConfigFileTest, ThroughALinkTheStaleFilesBesideItsTargetGo) {
    for (const auto& c : load_and_save()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::create_directory(dir / "etc");
        write_file(dir / "etc/target.yaml", kOneApp);
        write_file(dir / "etc/.target.yaml.tmp-1f", kOneApp);
        write_file(dir / ".target.yaml.tmp-1f", kOneApp);
        std::filesystem::create_symlink("etc/target.yaml", dir / "link.yaml");
        c.run(dir / "link.yaml");
        EXPECT_EQ(entries(dir / "etc"), std::vector<std::string>{"target.yaml"});
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".target.yaml.tmp-1f", "etc", "link.yaml"}));
    }
}

}  // namespace
}  // namespace tarnwick::config
