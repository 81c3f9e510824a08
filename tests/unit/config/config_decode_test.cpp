// Reading a Config, YAML and JSON alike: every refusal with its path, and what is accepted.
#include <gtest/gtest.h>

#include "decode_outcome.hpp"

namespace tarnwick::config {
namespace {

using testing::decode;
using testing::Format;
using testing::message;
using testing::outcome;

// The two required fields of an app; `with_app` puts them ahead of the key under test, so every
// one-app case is a complete app plus one extra key.
const std::string kApp = R"("name": "a", "command": "b")";
// A marker meaning "same as JSON". No real outcome equals it, because outcomes begin with "ok",
// "data" or "syntax". The loop below swaps it for the JSON expectation.
const std::string kSame = "=";

// Builds a one-app document. For example, `with_app(R"("restart": "never")")` gives `{"apps":
// [{"name": "a", "command": "b", "restart": "never"}]}`. Since `name` and `command` already come
// first, passing either of them again is refused as a duplicate before its value is judged, as the
// `"command": null` case shows.
std::string with_app(const std::string& extra) { return R"({"apps": [{)" + kApp + ", " + extra + "}]}"; }

// One input read by both readers. It holds the expected JSON outcome and, only where the readers
// differ, a separate YAML outcome.
struct BothCase {
    std::string text;  // JSON, which the YAML reader reads as flow YAML
    // Expected JSON outcome: "ok", or the kind "data" or "syntax", then the dotted path with `[n]`
    // indexes, then the message.
    std::string json;
    // Left at `kSame` for cases where YAML must agree with JSON, so most entries need only two
    // fields.
    std::string yaml = kSame;
};

// Valid JSON is also flow YAML, so each text goes through both readers. The third field records
// where YAML is looser or checks in another order. A plain scalar such as `5` is read as a string,
// and `null` stands for an empty section or list. For `{"dns": {"bind": 1, "bind": 2}}`, JSON
// reports the first value's type before it sees the repeat, while YAML reports the duplicate key.
// For `"restart": 5`, YAML takes the scalar as a variant name and refuses it as unknown variant
// `5`.
TEST(ConfigDecodeTest, JsonAndFlowYamlAlike) {
    // The array-form cases read a struct from a list in field order. For an app that order is
    // name, command, args, domains, ips, cidrs, ports, restart, which is 8 values. `index` is not
    // among them, and it is skipped as an unknown key in the object form too. With a ninth value,
    // or a second value for the one-field `api`, the outcome is a syntax error "trailing
    // characters" rather than a data error.
    const BothCase cases[] = {
        // Unknown keys are skipped at every level, duplicates of them too; `index` is one of them.
        {R"({"x": 1, "x": [2, {"y": null}], "apps": [{"name": "a", "command": "b", "index": 7, "z": {}}],
            "gateway": {"q": 1}, "whitelist": {"q": 1}, "api": {"q": 1},
            "dns": {"q": 1, "cache": {"q": 1}, "dashboard": {"q": 1, "q": 2}}})",
         "ok"},
        {R"({"Apps": [], "DNS": 5})", "ok"},
        // A defined key twice, at every level, refused at the object that repeats it.
        {R"({"dns": {}, "dns": {}})", "data duplicate field `dns`"},
        {R"({"apps": [], "restart_backoff_secs": 1, "apps": []})", "data duplicate field `apps`"},
        {with_app(R"("name": "c")"), "data apps[0]: duplicate field `name`"},
        {with_app(R"("restart": "never", "restart": "never")"), "data apps[0]: duplicate field `restart`"},
        {R"({"gateway": {"enabled": true, "enabled": false}})", "data gateway: duplicate field `enabled`"},
        {R"({"whitelist": {"ports": [], "ports": []}})", "data whitelist: duplicate field `ports`"},
        {R"({"dns": {"bind": "1.2.3.4:53", "bind": "1.2.3.4:53"}})", "data dns: duplicate field `bind`"},
        {R"({"dns": {"cache": {"ttl_secs": 1, "ttl_secs": 1}}})", "data dns.cache: duplicate field `ttl_secs`"},
        {R"({"dns": {"dashboard": {"addr": null, "addr": null}}})", "data dns.dashboard: duplicate field `addr`"},
        {R"({"api": {"bind": "x", "bind": "y"}})", "data api: duplicate field `bind`"},
        // The first failure in reading order wins.
        {R"({"dns": {"bind": 1, "bind": 2}})", "data dns.bind: invalid type: integer `1`, expected a string",
         "data dns: duplicate field `bind`"},
        // Required fields, `name` first.
        {R"({"apps": [{}]})", "data apps[0]: missing field `name`"},
        {R"({"apps": [{"command": "b"}]})", "data apps[0]: missing field `name`"},
        {R"({"apps": [{"name": "a"}]})", "data apps[0]: missing field `command`"},
        {R"({"apps": [{"name": "a", "command": "b"}, {"name": "c"}]})", "data apps[1]: missing field `command`"},
        // The restart policy.
        {with_app(R"("restart": "never")"), "ok"},
        {with_app(R"("restart": "Always")"),
         "data apps[0].restart: unknown variant `Always`, expected `always` or `never`"},
        {with_app(R"("restart": "")"), "data apps[0].restart: unknown variant ``, expected `always` or `never`"},
        {with_app(R"("restart": {"never": null})"), "ok"},
        {with_app(R"("restart": {"Never": null})"),
         "data apps[0].restart: unknown variant `Never`, expected `always` or `never`"},
        {with_app(R"("restart": {"never": 1})"),
         "data apps[0].restart: invalid type: integer `1`, expected unit variant"},
        {with_app(R"("restart": {"never": null, "always": null})"),
         "data apps[0].restart: invalid length 2, expected map with a single key"},
        {with_app(R"("restart": {})"), "data apps[0].restart: invalid length 0, expected map with a single key"},
        {with_app(R"("restart": 5)"), "data apps[0].restart: invalid type: integer `5`, expected enum RestartPolicy",
         "data apps[0].restart: unknown variant `5`, expected `always` or `never`"},
        {with_app(R"("restart": null)"), "data apps[0].restart: invalid type: null, expected enum RestartPolicy"},
        {with_app(R"("restart": ["never"])"),
         "data apps[0].restart: invalid type: sequence, expected enum RestartPolicy"},
        // Wrong kinds name what was expected, the program's sections as structs.
        {"5", "data invalid type: integer `5`, expected struct Config"},
        {R"("x")", "data invalid type: string \"x\", expected struct Config"},
        {R"({"apps": [1]})", "data apps[0]: invalid type: integer `1`, expected struct NamespaceConfig"},
        {R"({"gateway": 1})", "data gateway: invalid type: integer `1`, expected struct GatewayConfig"},
        {R"({"whitelist": "x"})", "data whitelist: invalid type: string \"x\", expected struct RuleListConfig"},
        {R"({"dns": true})", "data dns: invalid type: boolean `true`, expected struct DnsConfig"},
        {R"({"dns": {"cache": 1.5}})",
         "data dns.cache: invalid type: floating point `1.5`, expected struct DnsCacheConfig"},
        {R"({"dns": {"dashboard": "x"}})",
         "data dns.dashboard: invalid type: string \"x\", expected struct DnsDashboardConfig"},
        {R"({"api": 8080})", "data api: invalid type: integer `8080`, expected struct ApiConfig"},
        {R"({"apps": {}})", "data apps: invalid type: map, expected a sequence"},
        // Null is absent only for optionals; a YAML null also stands for an empty section or list.
        {R"({"dns": null})", "data dns: invalid type: null, expected struct DnsConfig", "ok"},
        {R"({"apps": null})", "data apps: invalid type: null, expected a sequence", "ok"},
        {R"({"gateway": {"lan_ifaces": null}})", "data gateway.lan_ifaces: invalid type: null, expected a sequence",
         "ok"},
        {R"({"gateway": {"wan_iface": null}, "dns": {"cache": {"redis_addr": null}, "dashboard": {"addr": null}}})",
         "ok"},
        {R"({"api": {"bind": null}})", "data api.bind: invalid type: null, expected a string"},
        {with_app(R"("command": null)"), "data apps[0]: duplicate field `command`"},
        {R"({"apps": [{"name": "a", "command": null}]})",
         "data apps[0].command: invalid type: null, expected a string"},
        {R"({"apps": [{"name": null, "command": "b"}]})", "data apps[0].name: invalid type: null, expected a string"},
        {R"({"gateway": {"enabled": null}})", "data gateway.enabled: invalid type: null, expected a boolean"},
        {R"({"restart_backoff_secs": null})", "data restart_backoff_secs: invalid type: null, expected u64"},
        // Integers: non-negative, whole, within the key's width.
        {R"({"restart_backoff_secs": 0})", "ok"},
        {R"({"restart_backoff_secs": 18446744073709551615})", "ok"},
        {R"({"restart_backoff_secs": -1})", "data restart_backoff_secs: invalid value: integer `-1`, expected u64"},
        {R"({"restart_backoff_secs": 18446744073709551616})",
         "data restart_backoff_secs: invalid value: integer `18446744073709551616`, expected u64"},
        {R"({"restart_backoff_secs": 1.5})",
         "data restart_backoff_secs: invalid type: floating point `1.5`, expected u64"},
        {R"({"restart_backoff_secs": 1e3})",
         "data restart_backoff_secs: invalid type: floating point `1e3`, expected u64"},
        {R"({"restart_backoff_secs": 2.0})",
         "data restart_backoff_secs: invalid type: floating point `2.0`, expected u64"},
        {R"({"restart_backoff_secs": "5"})", "data restart_backoff_secs: invalid type: string \"5\", expected u64"},
        {R"({"restart_backoff_secs": true})", "data restart_backoff_secs: invalid type: boolean `true`, expected u64"},
        {R"({"dns": {"request_timeout_ms": -0}})", "ok"},
        {R"({"dns": {"dashboard": {"ttl_secs": 4294967295}}})", "ok"},
        {R"({"dns": {"dashboard": {"ttl_secs": 4294967296}}})",
         "data dns.dashboard.ttl_secs: invalid value: integer `4294967296`, expected u32"},
        {R"({"dns": {"cache": {"ttl_secs": -5}}})",
         "data dns.cache.ttl_secs: invalid value: integer `-5`, expected u64"},
        // Booleans.
        {R"({"gateway": {"enabled": true}, "dns": {"cache": {"enabled": false}, "dashboard": {"enabled": false}}})",
         "ok"},
        {R"({"gateway": {"enabled": "true"}})",
         "data gateway.enabled: invalid type: string \"true\", expected a boolean"},
        {R"({"gateway": {"enabled": 1}})", "data gateway.enabled: invalid type: integer `1`, expected a boolean"},
        // Strings: JSON wants a string, YAML takes a plain scalar's text.
        {R"({"api": {"bind": 5}})", "data api.bind: invalid type: integer `5`, expected a string", "ok"},
        {R"({"gateway": {"lan_ifaces": ["eth0", 5]}})",
         "data gateway.lan_ifaces[1]: invalid type: integer `5`, expected a string", "ok"},
        {with_app(R"("args": ["-p", 8080, true])"),
         "data apps[0].args[1]: invalid type: integer `8080`, expected a string", "ok"},
        {with_app(R"("args": "x")"), "data apps[0].args: invalid type: string \"x\", expected a sequence"},
        {with_app(R"("args": [["x"]])"), "data apps[0].args[0]: invalid type: sequence, expected a string"},
        {R"({"gateway": {"wan_iface": {}}})", "data gateway.wan_iface: invalid type: map, expected a string"},
        // Addresses, networks and port rules through their parsers, outermost message only.
        {with_app(R"("ips": ["1.2.3.4", "2001:DB8::1", "::ffff:1.2.3.4"])"), "ok"},
        {with_app(R"("ips": ["1.2.3.4", "::1", "bad"])"), "data apps[0].ips[2]: invalid IP address syntax"},
        {with_app(R"("ips": [" 1.2.3.4"])"), "data apps[0].ips[0]: invalid IP address syntax"},
        {with_app(R"("ips": ["[::1]"])"), "data apps[0].ips[0]: invalid IP address syntax"},
        {with_app(R"("ips": ["fe80::1%2"])"), "data apps[0].ips[0]: invalid IP address syntax"},
        {with_app(R"("ips": [1])"), "data apps[0].ips[0]: invalid type: integer `1`, expected IP address",
         "data apps[0].ips[0]: invalid IP address syntax"},
        {R"({"dns": {"dashboard": {"addr": "010.0.0.1"}}})", "data dns.dashboard.addr: invalid IP address syntax"},
        {R"({"dns": {"dashboard": {"addr": 5}}})",
         "data dns.dashboard.addr: invalid type: integer `5`, expected IP address",
         "data dns.dashboard.addr: invalid IP address syntax"},
        {with_app(R"("cidrs": ["10.1.2.3/8", "x"])"), "data apps[0].cidrs[1]: CIDR must contain prefix length: x"},
        {R"({"whitelist": {"cidrs": ["10.0.0.0/8", "::/0", "10.0.0.0/33"]}})",
         "data whitelist.cidrs[2]: IPv4 CIDR prefix must be <= 32: 10.0.0.0/33"},
        {with_app(R"("cidrs": [" 10.0.0.0/8"])"), "data apps[0].cidrs[0]: invalid CIDR address:  10.0.0.0/8"},
        {with_app(R"("cidrs": ["10.0.0.0/x"])"), "data apps[0].cidrs[0]: invalid CIDR prefix: 10.0.0.0/x"},
        {with_app(R"("cidrs": [8])"), "data apps[0].cidrs[0]: invalid type: integer `8`, expected a string",
         "data apps[0].cidrs[0]: CIDR must contain prefix length: 8"},
        {with_app(R"("ports": ["TCP:80", "all/1000-2000", " udp/53 "])"), "ok"},
        {with_app(R"("ports": ["tcp/0"])"), "data apps[0].ports[0]: port rule cannot use port 0: tcp/0"},
        {with_app(R"("ports": ["tcp/x"])"), "data apps[0].ports[0]: invalid port in rule: tcp/x"},
        {R"({"whitelist": {"ports": ["80"]}})",
         "data whitelist.ports[0]: port rule must use protocol/range format, for example udp/3478-3481: 80"},
        // The array form of a struct: its values in declaration order, trailing defaults may be left out.
        {R"({"apps": [["a", "b", [], [], [], [], [], "never"]]})", "ok"},
        {R"({"apps": [["a"]]})", "data apps[0]: invalid length 1, expected struct NamespaceConfig with 8 elements"},
        {R"({"apps": [[]]})", "data apps[0]: invalid length 0, expected struct NamespaceConfig with 8 elements"},
        {R"({"apps": [["a", "b", [], [], [], [], [], "never", 1]]})", "syntax apps[0]: trailing characters"},
        {R"({"apps": [["a", 5]]})", "data apps[0][1]: invalid type: integer `5`, expected a string", "ok"},
        {R"({"api": ["127.0.0.1:1", 2]})", "syntax api: trailing characters"},
        {R"([[], 2, {"enabled": true}])", "ok"},
    };
    // Each case is independent: a failing expectation does not stop the later ones.
    for (const auto& c : cases) {
        // Attaches the input text to any failure, since the expected strings alone do not show
        // which case broke.
        SCOPED_TRACE(c.text);
        // `outcome` turns a read into a comparable string: "ok" on success, otherwise the error
        // kind followed by the message without its position.
        EXPECT_EQ(outcome(Format::Json, c.text), c.json) << "json";
        // Resolves the `kSame` marker here, so a case with `yaml == kSame` must produce exactly
        // the JSON outcome.
        EXPECT_EQ(outcome(Format::Yaml, c.text), c.yaml == kSame ? c.json : c.yaml) << "yaml";
    }
}

// A missing closing quote that would take in the rest of the file: the policy, the gateway section.
const std::string kUnclosedQuote =
    "apps:\n  - name: web\n    command: \"/usr/bin/web\n    restart: never\ngateway:\n  enabled: true\n"
    "  lan_ifaces: [eth1]\n";

// Input and full expected outcome for behaviour that only the YAML reader has.
struct YamlCase {
    std::string text;
    std::string expected;
};

// Plain YAML scalars resolve strictly. Only bare decimal digits, with an optional minus, become
// integers. `0x10`, `010`, `+5`, `1_000`, `0o10` and even the `!!int` tag stay strings and so fail
// as u64. Only lowercase true/false are booleans, so `yes`, `True` and `on` are refused. An empty
// value, `~` and `null` are null, but a quoted `'null'` is a string. Anchors and aliases are
// expanded, while merge keys `<<` and complex keys are skipped like any unknown key. In `apps: &a
// [*a]`, `apps[0]` is itself a sequence, so it is read in array form, and its first value, `name`,
// is again a sequence and is refused.
TEST(ConfigDecodeTest, YamlForms) {
    // For the `dns: 5` case followed by `---`, the test expects the first document's data error,
    // not the multi-document refusal. The unclosed-quote and missing-colon cases must be refused
    // at the node where the text went wrong, not read on as if they were valid.
    const YamlCase cases[] = {
        {"", "syntax EOF while parsing a value"},
        {"# nothing but a comment\n", "syntax EOF while parsing a value"},
        {"apps: []\n---\napps: []\n",
         "syntax deserializing from YAML containing more than one document is not supported"},
        {"dns: 5\n---\n", "data dns: invalid type: integer `5`, expected struct DnsConfig"},
        {"dns:\n  bind: [\n", "syntax dns.bind: end of sequence flow not found"},
        {"dns:\n  cache:\n    ttl_secs: 5\n   bad: 1\n", "syntax dns: end of map not found"},
        {"dns:\n  bind: x: y\n", "syntax dns: illegal map value"},
        {"apps:\n  - name: a\n    command:\n", "data apps[0].command: invalid type: null, expected a string"},
        {"apps:\n  - name: a\n    command: ~\n", "data apps[0].command: invalid type: null, expected a string"},
        {"apps:\n  - name: a\n    command: null\n", "data apps[0].command: invalid type: null, expected a string"},
        {"apps:\n  - name: a\n    command: 'null'\n", "ok"},
        {"apps:\n  -\n", "data apps[0]: missing field `name`"},
        {"apps:\n  - name: a\n    command: b\n    restart: Always\n",
         "data apps[0].restart: unknown variant `Always`, expected `always` or `never`"},
        {"apps:\n  - name: a\n    command: b\n    restart:\n",
         "data apps[0].restart: invalid type: null, expected enum RestartPolicy"},
        {"restart_backoff_secs: 0x10\n", "data restart_backoff_secs: invalid type: string \"0x10\", expected u64"},
        {"restart_backoff_secs: 010\n", "data restart_backoff_secs: invalid type: string \"010\", expected u64"},
        {"restart_backoff_secs: +5\n", "data restart_backoff_secs: invalid type: string \"+5\", expected u64"},
        {"restart_backoff_secs: \"5\"\n", "data restart_backoff_secs: invalid type: string \"5\", expected u64"},
        {"restart_backoff_secs: '5'\n", "data restart_backoff_secs: invalid type: string \"5\", expected u64"},
        {"restart_backoff_secs: 1_000\n", "data restart_backoff_secs: invalid type: string \"1_000\", expected u64"},
        {"restart_backoff_secs: 0o10\n", "data restart_backoff_secs: invalid type: string \"0o10\", expected u64"},
        {"restart_backoff_secs: .inf\n",
         "data restart_backoff_secs: invalid type: floating point `.inf`, expected u64"},
        {"restart_backoff_secs: -1\n", "data restart_backoff_secs: invalid value: integer `-1`, expected u64"},
        {"restart_backoff_secs: !!int 5\n", "data restart_backoff_secs: invalid type: string \"5\", expected u64"},
        {"restart_backoff_secs:\n", "data restart_backoff_secs: invalid type: null, expected u64"},
        {"gateway:\n  enabled: yes\n", "data gateway.enabled: invalid type: string \"yes\", expected a boolean"},
        {"gateway:\n  enabled: True\n", "data gateway.enabled: invalid type: string \"True\", expected a boolean"},
        {"gateway:\n  enabled: on\n", "data gateway.enabled: invalid type: string \"on\", expected a boolean"},
        {"gateway:\n  enabled: 'true'\n", "data gateway.enabled: invalid type: string \"true\", expected a boolean"},
        {"gateway:\n  wan_iface:\n", "ok"},
        {"dns: {}\ndns: {}\n", "data duplicate field `dns`"},
        {"x: 1\nx: 2\n", "ok"},
        {"? [complex, key]\n: 1\n", "ok"},
        {"<<: {dns: 5}\n", "ok"},
        {"dns: &d\n  cache: *d\n", "ok"},
        {"x: &u [\"9.9.9.9:53\"]\ndns:\n  upstreams: *u\n", "ok"},
        {"x: &m {name: a, command: b}\napps: [*m, *m]\n", "ok"},
        {"apps: &a [*a]\n", "data apps[0][0]: invalid type: sequence, expected a string"},
        {"a: \xff\n", "syntax stream did not contain valid UTF-8"},
        // Text that yaml-cpp would take in although it is no YAML: an unclosed quote, a key without
        // a colon, an unclosed flow collection.
        {kUnclosedQuote, "syntax apps[0].command: illegal EOF in scalar"},
        {"apps:\n  - name: web\n    command: '/usr/bin/web\n    restart: never\n",
         "syntax apps[0].command: illegal EOF in scalar"},
        {"apps:\n  - name: web\n    command: \"/usr/bin/web\"\n    args: [\"-v]\n",
         "syntax apps[0].args[0]: illegal EOF in scalar"},
        {"whitelist:\n  cidrs: []\n  domains\n", "syntax whitelist.domains: could not find expected ':'"},
        {"whitelist:\n  cidrs: []\n  domains", "syntax whitelist.domains: could not find expected ':'"},
        {"apps: []\nnotes\n", "syntax notes: could not find expected ':'"},
        {"apps:\n  - name: a\n    command: b\n    args: [a, b",
         "syntax apps[0].args[1]: end of sequence flow not found"},
        {"apps:\n  - name: a\n    command: b\n    args: [a, b\n",
         "syntax apps[0].args[1]: end of sequence flow not found"},
        {"apps:\n  - name: a\n    command: b\n    args: {a: b", "syntax apps[0].args: end of map flow not found"},
        {"apps: [{name: a, command: b", "syntax apps[0]: end of map flow not found"},
        {"gateway: {enabled: true, lan_ifaces: [eth0]", "syntax gateway: end of map flow not found"},
        // Escapes decode to the code points they name.
        {"apps:\n  - name: \"\\_\\N\"\n    command: b\n", "ok"},
    };
    // Unlike the shared test, the expectation here is the whole outcome, kind prefix included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The kind prefix separates a malformed text ("syntax") from a well-formed one with wrong
        // content ("data").
        EXPECT_EQ(outcome(Format::Yaml, c.text), c.expected);
    }
}

// `message` returns the bare text without a kind, followed by a 1-based line and a column. Traced
// by hand: `    restart: Always` is 4 spaces plus "restart: " (9 characters), so the value starts
// at column 14. `    ttl_secs: -1` puts the `-` at column 15. In JSON, `{"apps": [` is 10
// characters long and its EOF is reported at column 10, the last character read. Empty input gives
// column 0, before any character. For `kUnclosedQuote`, column 14 is the opening quote, not the
// end of file.
TEST(ConfigDecodeTest, MessagesCarryLineAndColumn) {
    // Each case names its reader because the same message format is checked for both.
    const struct {
        Format format;
        std::string text;
        std::string expected;
    } cases[] = {
        {Format::Json, "", "EOF while parsing a value at line 1 column 0"},
        {Format::Json, R"({"apps": [{"name": "a", "command": "b", "restart": "Always"}]})",
         "apps[0].restart: unknown variant `Always`, expected `always` or `never` at line 1 column 52"},
        {Format::Json, "{\n  \"apps\": [\n    {\"name\": \"a\"}\n  ]\n}",
         "apps[0]: missing field `command` at line 3 column 5"},
        {Format::Json, "{\"dns\": {\n \"bind\": \"a\",\n \"bind\": \"b\"}}",
         "dns: duplicate field `bind` at line 3 column 2"},
        {Format::Json, R"({"apps": [)", "apps: EOF while parsing a list at line 1 column 10"},
        {Format::Json, R"({"apps": [{"name": "a", "command": "b"},)",
         "apps[1]: EOF while parsing a value at line 1 column 40"},
        {Format::Json, R"({"x": tru})", "x: expected ident at line 1 column 10"},
        {Format::Json, R"({"dns": {"bind": "x"}} x)", "trailing characters at line 1 column 24"},
        {Format::Json, R"({"dns": 5} x)",
         "dns: invalid type: integer `5`, expected struct DnsConfig at line 1 column 9"},
        {Format::Yaml, "", "EOF while parsing a value at line 1 column 0"},
        {Format::Yaml, "apps:\n  - name: web\n", "apps[0]: missing field `command` at line 2 column 5"},
        {Format::Yaml, "apps:\n  - name: web\n    command: x\n    restart: Always\n",
         "apps[0].restart: unknown variant `Always`, expected `always` or `never` at line 4 column 14"},
        {Format::Yaml, "dns:\n  cache:\n    ttl_secs: -1\n",
         "dns.cache.ttl_secs: invalid value: integer `-1`, expected u64 at line 3 column 15"},
        {Format::Yaml, kUnclosedQuote, "apps[0].command: illegal EOF in scalar at line 3 column 14"},
        {Format::Yaml, "whitelist:\n  cidrs: []\n  domains\n",
         "whitelist.domains: could not find expected ':' at line 3 column 3"},
        {Format::Yaml, "a: 1\n---\nb: 2\n",
         "deserializing from YAML containing more than one document is not supported at line 2 column 1"},
    };
    // Positions are the part under test here, so the full message is compared rather than just a
    // prefix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // For `{"dns": 5} x`, the data error at column 9 (the `5`) is expected rather than the
        // trailing `x`.
        EXPECT_EQ(message(c.format, c.text), c.expected);
    }
}

// Checks what the decoded tree holds, not just that reading succeeds. YAML plain scalars `123` and
// `true` land in string fields as "123" and "true". Addresses, networks and port rules come back
// in canonical form. The unknown `index: 7` is skipped. The JSON spelling of the same values must
// then produce an equal tree.
TEST(ConfigDecodeTest, ValuesAsRead) {
    const std::string yaml = R"(
apps:
  - name: 123
    command: true
    args: [-p, 8080, "x y"]
    domains: ["*.example.com"]
    ips: [2001:DB8:0::1, 10.0.0.1]
    cidrs: [10.1.2.3/8]
    ports: [TCP:80, all/1000-2000]
    restart: never
    index: 7
gateway:
  enabled: true
  lan_ifaces: [eth1]
  wan_iface: ~
dns:
  cache:
    redis_addr: redis://127.0.0.1:6379/
  dashboard:
    addr: ::1
)";
    // `decode` returns the tree itself, so the checks below can look at individual fields.
    const Config config = decode(Format::Yaml, yaml);
    // Stops the test before `apps[0]` is indexed if the list is not exactly one app long.
    ASSERT_EQ(config.apps.size(), 1u);
    const auto& app = config.apps[0];
    EXPECT_EQ(app.name, "123");
    EXPECT_EQ(app.command, "true");
    EXPECT_EQ(app.args, (std::vector<std::string>{"-p", "8080", "x y"}));
    EXPECT_EQ(app.domains, (std::vector<std::string>{"*.example.com"}));
    ASSERT_EQ(app.ips.size(), 2u);
    // Parsing normalises the text: hex digits are lowered and the zero group is compressed, so
    // `2001:DB8:0::1` prints as `2001:db8::1`.
    EXPECT_EQ(app.ips[0].to_string(), "2001:db8::1");
    ASSERT_EQ(app.cidrs.size(), 1u);
    EXPECT_EQ(app.cidrs[0].to_string(), "10.0.0.0/8");
    ASSERT_EQ(app.ports.size(), 2u);
    // The protocol is case-insensitive and `:` is accepted as the separator. `TCP:80` prints as
    // `tcp/80`, a single port with no range.
    EXPECT_EQ(app.ports[0].to_string(), "tcp/80");
    // The protocol word `all` is read as the `any` protocol.
    EXPECT_EQ(app.ports[1].to_string(), "any/1000-2000");
    EXPECT_EQ(app.restart, RestartPolicy::Never);
    // `index` is not read from the file, so the 7 in the input leaves the default 0.
    EXPECT_EQ(app.index, 0u);
    EXPECT_TRUE(config.gateway.enabled);
    // YAML `~` is null, so the optional stays empty.
    EXPECT_FALSE(config.gateway.wan_iface);
    EXPECT_EQ(config.dns.cache.redis_addr, "redis://127.0.0.1:6379/");
    EXPECT_EQ(config.dns.dashboard.addr, IpAddress::from_str("::1"));

    // The YAML escapes `\_` and `\N` decode to U+00A0 and U+0085, as the expected string spells
    // out.
    EXPECT_EQ(decode(Format::Yaml, "apps: [{name: \"\\_x\\N\", command: b}]\n").apps[0].name, "\u00a0x\u0085");

    // The same values through JSON.
    const std::string json = R"({"apps": [{"name": "123", "command": "true", "args": ["-p", "8080", "x y"],
        "domains": ["*.example.com"], "ips": ["2001:DB8:0::1", "10.0.0.1"], "cidrs": ["10.1.2.3/8"],
        "ports": ["TCP:80", "all/1000-2000"], "restart": "never", "index": 7}],
        "gateway": {"enabled": true, "lan_ifaces": ["eth1"], "wan_iface": null},
        "dns": {"cache": {"redis_addr": "redis://127.0.0.1:6379/"}, "dashboard": {"addr": "::1"}}})";
    // JSON needs quoted strings where YAML took plain scalars, but both must yield the same tree.
    EXPECT_EQ(decode(Format::Json, json), config);
}

}  // namespace
}  // namespace tarnwick::config
