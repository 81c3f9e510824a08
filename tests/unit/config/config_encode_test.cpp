// Writing a Config as YAML and JSON: every key in order, canonical values, strings that read back.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>

#include "config/config_encode.hpp"
#include "decode_outcome.hpp"
#include "document/yaml_writer.hpp"

namespace tarnwick::config {

using document::yaml_quoted;

namespace {

using namespace std::string_literals;
using testing::decode;
using testing::Format;

// Base tree with the two required app fields set and everything else at its default, shared by the
// tests below.
Config one_app() {
    Config config;
    config.apps.push_back(NamespaceConfig{.name = "web", .command = "/usr/bin/web"});
    return config;
}

// The YAML writer emits every key, defaults included, in declaration order. Strings are always
// double-quoted; numbers, booleans and the restart policy are plain; empty optionals are `null`;
// empty lists are `[]`. The app's `index` is never written.
TEST(ConfigEncodeTest, YamlHasEveryKeyInOrder) {
    const std::string expected = R"(apps:
  - name: "web"
    command: "/usr/bin/web"
    args: []
    domains: []
    ips: []
    cidrs: []
    ports: []
    restart: always
restart_backoff_secs: 2
gateway:
  enabled: false
  lan_ifaces: []
  wan_iface: null
whitelist:
  domains: []
  ips: []
  cidrs: []
  ports: []
dns:
  bind: "0.0.0.0:53"
  upstreams:
    - "1.1.1.1:53"
    - "8.8.8.8:53"
  request_timeout_ms: 3000
  cache:
    enabled: true
    ttl_secs: 300
    redis_addr: null
  dashboard:
    enabled: true
    domain: "tarnwick.local"
    addr: null
    ttl_secs: 60
api:
  bind: "0.0.0.0:8080"
)";
    EXPECT_EQ(encode_config_yaml(one_app()), expected);
    // With no apps, the list is written inline, so the first 9 characters are `apps: []` and a
    // newline.
    EXPECT_EQ(encode_config_yaml(Config{}).substr(0, 9), "apps: []\n");
}

// JSON output has no whitespace and the same key order as YAML, again without `index`.
TEST(ConfigEncodeTest, JsonHasEveryKeyInOrder) {
    const std::string expected =
        R"({"apps":[{"name":"web","command":"/usr/bin/web","args":[],"domains":[],"ips":[],"cidrs":[],"ports":[],)"
        R"("restart":"always"}],"restart_backoff_secs":2,"gateway":{"enabled":false,"lan_ifaces":[],"wan_iface":null},)"
        R"("whitelist":{"domains":[],"ips":[],"cidrs":[],"ports":[]},"dns":{"bind":"0.0.0.0:53",)"
        R"("upstreams":["1.1.1.1:53","8.8.8.8:53"],"request_timeout_ms":3000,"cache":{"enabled":true,"ttl_secs":300,)"
        R"("redis_addr":null},"dashboard":{"enabled":true,"domain":"tarnwick.local","addr":null,"ttl_secs":60}},)"
        R"("api":{"bind":"0.0.0.0:8080"}})";
    EXPECT_EQ(encode_config_json(one_app()), expected);
}

// Values are written as their canonical text, not as they were read. `2001:0DB8:0000::0001`
// becomes `2001:db8::1`, `2001:db8::1/32` is masked to `2001:db8::/32`, `all` becomes `any`, and
// the one-port range `udp/53-53` collapses to `udp/53`.
TEST(ConfigEncodeTest, ValuesAreWrittenInCanonicalForm) {
    const std::string yaml = R"(apps:
  - name: a
    command: b
    ips: [2001:0DB8:0000::0001, ::ffff:10.0.0.1]
    cidrs: [10.1.2.3/8, 2001:db8::1/32]
    ports: [TCP:80, all/1000-2000, udp/53-53]
    restart: never
gateway: {enabled: true, lan_ifaces: [eth1], wan_iface: eth0}
dns: {cache: {redis_addr: "127.0.0.1:6379"}, dashboard: {addr: "192.0.2.1"}}
)";
    const Config config = decode(Format::Yaml, yaml);
    const std::string written = encode_config_yaml(config);
    for (const auto& line :
         {"    ips:\n      - \"2001:db8::1\"\n      - \"::ffff:10.0.0.1\"\n",
          "    cidrs:\n      - \"10.0.0.0/8\"\n      - \"2001:db8::/32\"\n",
          "    ports:\n      - \"tcp/80\"\n      - \"any/1000-2000\"\n      - \"udp/53\"\n", "    restart: never\n",
          "  wan_iface: \"eth0\"\n", "    redis_addr: \"127.0.0.1:6379\"\n", "    addr: \"192.0.2.1\"\n"}) {
        // A substring search, so on failure the whole written text is printed to show where the
        // layout differs.
        EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
    }
    const std::string json = encode_config_json(config);
    EXPECT_NE(json.find(R"("cidrs":["10.0.0.0/8","2001:db8::/32"],"ports":["tcp/80","any/1000-2000","udp/53"])"),
              std::string::npos);
    // Canonical text must read back to an equal tree in both formats.
    EXPECT_EQ(decode(Format::Yaml, written), config);
    EXPECT_EQ(decode(Format::Json, json), config);
}

// Texts that a careless writer turns into numbers, booleans, nulls, other strings or broken YAML.
const std::string kAwkwardTexts[] = {
    "",
    "123",
    "-1",
    "1.5",
    "1e3",
    "0x10",
    "010",
    "+5",
    ".inf",
    "true",
    "false",
    "True",
    "yes",
    "no",
    "on",
    "null",
    "Null",
    "~",
    " ",
    " lead",
    "trail ",
    "a: b",
    "a:b",
    "- x",
    "-",
    "? x",
    ":",
    "#x",
    "a #b",
    "'q'",
    "\"q\"",
    "it's",
    "back\\slash",
    "\\n",
    "line\nfeed",
    "crlf\r\n",
    "tab\there",
    "\x7f",
    "\x01\x02\x1b",
    "\0nul"s,
    "{[",
    "]",
    "*a",
    "&a",
    "!tag",
    "!!str",
    "%x",
    "@x",
    "`x",
    "|",
    ">",
    "---",
    "...",
    "\u00e9t\u00e9",
    "\u00a0nbsp",
    "\u0085nel",
    "\u2028ls",
    "\u2029ps",
    "\ufeffbom",
    "\uffff",
    "\U0001F600",
    "\u0080\u009f",
    "a\u3000b",
};

// Each awkward text goes into every free-form string field at once. A field the writer fails to
// quote or escape would then come back as a number, boolean, null or other string, or break the
// document, and the tree would differ. The `s` suffix on `"\0nul"s` keeps the embedded NUL in the
// `std::string`.
TEST(ConfigEncodeTest, StringsReadBackAsTheSameStrings) {
    for (const auto& text : kAwkwardTexts) {
        // `PrintToString` shows control characters and non-ASCII escaped, so the trace names the
        // failing text readably.
        SCOPED_TRACE(::testing::PrintToString(text));
        Config config = one_app();
        config.apps[0].name = text;
        config.apps[0].command = text;
        // Two copies in one list check that list items are quoted too, not only map values.
        config.apps[0].args = {text, text};
        config.apps[0].domains = {text};
        config.gateway.lan_ifaces = {text};
        config.gateway.wan_iface = text;
        config.dns.bind = text;
        config.dns.upstreams = {text};
        config.dns.cache.redis_addr = text;
        config.dns.dashboard.domain = text;
        config.api.bind = text;
        const std::string yaml = encode_config_yaml(config);
        // The YAML text is printed on failure to show how the string was written.
        EXPECT_EQ(decode(Format::Yaml, yaml), config) << yaml;
        EXPECT_EQ(decode(Format::Json, encode_config_json(config)), config);
    }
}

TEST(ConfigEncodeTest, TextThatIsNotUtf8) {
    Config config = one_app();
    config.apps[0].args = {"a\xff"};
    try {
        encode_config_yaml(config);
        FAIL() << "written";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "string is not valid UTF-8");
    }
    EXPECT_NE(encode_config_json(config).find("\"args\":[\"a\xef\xbf\xbd\"]"), std::string::npos);
    EXPECT_EQ(yaml_quoted("\x7f\t\u2028\"\\"), "\"\\x7F\\t\\u2028\\\"\\\\\"");
}

// Random trees for the round trip.
class TreeGenerator {
public:
    // A fixed seed makes every run generate the same sequence of trees, so a failure can be
    // reproduced.
    explicit TreeGenerator(std::uint32_t seed) : random_(seed) {}

    // Draws every field of the tree. `below(4)` bounds the lists to 0–3 entries. The draw order is
    // fixed, so reordering these lines changes every tree a seed produces.
    Config config() {
        Config c;
        for (auto n = below(4); n > 0; --n) {
            c.apps.push_back(app());
        }
        c.restart_backoff_secs = number();
        c.gateway.enabled = coin();
        c.gateway.lan_ifaces = strings();
        c.gateway.wan_iface = maybe_text();
        rule_lists(c.whitelist.domains, c.whitelist.ips, c.whitelist.cidrs, c.whitelist.ports);
        c.dns.bind = text();
        c.dns.upstreams = strings();
        c.dns.request_timeout_ms = number();
        c.dns.cache.enabled = coin();
        c.dns.cache.ttl_secs = number();
        c.dns.cache.redis_addr = maybe_text();
        c.dns.dashboard.enabled = coin();
        c.dns.dashboard.domain = text();
        if (coin()) {
            c.dns.dashboard.addr = address();
        }
        // The cast keeps the low 32 bits, so `UINT64_MAX` becomes 4294967295, the u32 maximum.
        c.dns.dashboard.ttl_secs = static_cast<std::uint32_t>(number());
        c.api.bind = text();
        return c;
    }

private:
    // Uniform in [0, n-1]. Callers pass n of at least 1, since `below(1)` is 0.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_); }
    bool coin() { return below(2) == 1; }

    // Each case has a one-in-four chance: 0 and `UINT64_MAX` test the edges, `below(100)` gives
    // small values, and a raw draw covers the whole range.
    std::uint64_t number() {
        switch (below(4)) {
            case 0: return 0;
            case 1: return UINT64_MAX;
            case 2: return below(100);
            default: return random_();
        }
    }

    // One time in four it picks a ready-made awkward text. Otherwise it builds 0–11 code points,
    // where a third come from `kPool` and the rest are printable ASCII: `0x20 + below(0x5F)` gives
    // 0x20–0x7E.
    std::string text() {
        if (below(4) == 0) {
            return kAwkwardTexts[below(std::size(kAwkwardTexts))];
        }
        // Characters that mean something in YAML or need escaping: controls, NUL, NEL, NBSP, the
        // line and paragraph separators, BOM, U+FFFE, the last code point U+10FFFF and one outside
        // the BMP. The pool has no surrogates, so encoded text is valid UTF-8.
        static constexpr char32_t kPool[] = {
            U'a',  U'Z', U'0', U'9', U' ', U'\t', U'\n', U'\r',  U'\0',  U'\x01', U'\x7f', U'"',     U'\'',
            U'\\', U':', U'#', U'-', U'[', U'{',  U'&',  U'*',   U'!',   U'|',    U'>',    U'%',     U'@',
            U'`',  U'~', U',', U'?', 0x85, 0xA0,  0xE9,  0x2028, 0x2029, 0xFEFF,  0xFFFE,  0x10FFFF, 0x1F600};
        std::string out;
        for (auto n = below(12); n > 0; --n) {
            const char32_t c =
                below(3) == 0 ? kPool[below(std::size(kPool))] : static_cast<char32_t>(0x20 + below(0x5F));
            append_utf8(out, c);
        }
        return out;
    }

    // Picks the sequence length from the code point range. For example, 0xE9 is below 0x800, so it
    // becomes `0xC0 | 3` then `0x80 | 0x29`, which is C3 A9.
    static void append_utf8(std::string& out, char32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                    static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
    }

    // Half the time an empty optional, so both the `null` and the quoted form are written.
    std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }

    std::vector<std::string> strings() {
        std::vector<std::string> out;
        for (auto n = below(4); n > 0; --n) {
            out.push_back(text());
        }
        return out;
    }

    // Half the time a random IPv4 address. Otherwise IPv6, where each byte is nonzero with one
    // chance in three, so zero runs appear that the writer compresses as `::`.
    IpAddress address() {
        if (coin()) {
            return IpAddress::v4(static_cast<std::uint32_t>(random_()));
        }
        std::array<std::uint8_t, 16> bytes{};
        for (auto& byte : bytes) {
            byte = below(3) == 0 ? static_cast<std::uint8_t>(random_()) : 0;
        }
        return IpAddress::v6(bytes);
    }

    // Shared by the whitelist and each app, since both hold the same four lists.
    void rule_lists(std::vector<std::string>& domains, std::vector<IpAddress>& ips, std::vector<IpCidr>& cidrs,
                    std::vector<PortRule>& ports) {
        domains = strings();
        for (auto n = below(4); n > 0; --n) {
            ips.push_back(address());
        }
        for (auto n = below(4); n > 0; --n) {
            const IpAddress base = address();
            // The prefix is drawn from 0 up to and including the address width. The network is
            // built by formatting and parsing the text, the same way a read produces it.
            cidrs.push_back(IpCidr::from_str(fmt::format("{}/{}", base.to_string(), below(base.bit_length() + 1))));
        }
        for (auto n = below(4); n > 0; --n) {
            // `start` runs from 1 to 65535, because the decode test shows port 0 is refused.
            const auto start = static_cast<std::uint16_t>(1 + below(65535));
            // `65536 - start` possible widths keep `end` between `start` and 65535, so the cast
            // never wraps.
            const auto end = static_cast<std::uint16_t>(start + below(65536u - start));
            // `below(3)` selects among the protocol's first three enumerator values.
            ports.push_back(PortRule{start, end, static_cast<PortProtocol>(below(3))});
        }
    }

    NamespaceConfig app() {
        // The designated initialisers give the three string fields values, and `rule_lists` fills
        // the lists.
        NamespaceConfig a{.name = text(), .command = text(), .args = strings()};
        rule_lists(a.domains, a.ips, a.cidrs, a.ports);
        a.restart = coin() ? RestartPolicy::Always : RestartPolicy::Never;
        return a;
    }

    std::mt19937_64 random_;
};

// Round-trips 500 generated trees through each writer and reader, comparing the results as whole
// trees.
TEST(ConfigEncodeTest, ReadingWhatWasWrittenGivesTheSameTree) {
    TreeGenerator generate(20261216);
    for (int i = 0; i < 500; ++i) {
        Config config = generate.config();
        // Slots are never written, so whatever they held reads back as 0.
        for (std::size_t n = 0; n < config.apps.size(); ++n) {
            // Nonzero slots show that the writers drop `index` rather than writing whatever it
            // holds.
            config.apps[n].index = static_cast<std::uint16_t>(n + 7);
        }
        const std::string yaml = encode_config_yaml(config);
        const std::string json = encode_config_json(config);
        Config expected = config;
        for (auto& app : expected.apps) {
            // The expected tree has slot 0 everywhere, matching what a read yields.
            app.index = 0;
        }
        // `ASSERT` stops at the first mismatch and prints the written text, rather than flooding
        // the output with 500 reports.
        ASSERT_EQ(decode(Format::Yaml, yaml), expected) << yaml;
        ASSERT_EQ(decode(Format::Json, json), expected) << json;
    }
}

}  // namespace
}  // namespace tarnwick::config
