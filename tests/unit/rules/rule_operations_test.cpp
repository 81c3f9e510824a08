/*
 * Exercises RulesStore's rule operations against a fresh SQLite file per test: adding, deleting by
 * value or by id, updating by id, and paging with an optional search. Each mutation returns a
 * result in which added and skipped hold normalised texts (or ids as decimal text), rows carry
 * database ids, and total counts the rules left for that app and kind afterwards. Values go
 * through the same normalisation as normalize_rules, so a domain acts on its bare and wildcard
 * pair. The fixture's id_of finds ids by listing a page, which makes several checks depend on
 * list_page.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rules_test_support.hpp"

namespace tarnwick::rules {
namespace {

using Texts = std::vector<std::string>;
using Items = std::vector<RuleListItem>;

// Each test gets its own temporary directory and store. dir_ is declared before store_, so it
// exists when store_'s initializer opens the database inside it.
class RuleOperationsTest : public ::testing::Test {
protected:
    TempDir dir_;
    RulesStore store_ = RulesStore::open(dir_ / "rules.sqlite3");

    // Scans the first thousand rows of the app and kind for an exact value. If none matches, it
    // records a test failure and returns 0 so the caller can go on.
    std::int64_t id_of(std::string_view app, RuleKind kind, std::string_view value) {
        for (const auto& item : store_.list_page(app, kind, 0, 1000, std::nullopt).items) {
            if (item.value == value) {
                return item.id;
            }
        }
        ADD_FAILURE() << "no rule " << value;
        return 0;
    }
};

TEST_F(RuleOperationsTest, AddReportsAddedAndSkippedWithNewIds) {
    const auto first = store_.add_rules("app", RuleKind::Domains, {"Example.com"});
    EXPECT_EQ(first.app, "app");
    EXPECT_EQ(first.kind, "domains");
    // One domain input adds two rows, bare name first, in the order normalisation produced them.
    EXPECT_EQ(first.added, (Texts{"example.com", "*.example.com"}));
    EXPECT_TRUE(first.skipped.empty());
    ASSERT_EQ(first.rows.size(), 2U);
    // Mutation rows carry index 0. Only list_page fills in positions.
    EXPECT_EQ(first.rows[0], (RuleListItem{id_of("app", RuleKind::Domains, "example.com"), 0, "example.com"}));
    EXPECT_EQ(first.rows[1], (RuleListItem{id_of("app", RuleKind::Domains, "*.example.com"), 0, "*.example.com"}));
    EXPECT_NE(first.rows[0].id, first.rows[1].id);
    EXPECT_EQ(first.total, 2U);

    // The wildcard form expands to the same pair, both already stored, so both land in skipped and
    // total stays 2.
    const auto again = store_.add_rules("app", RuleKind::Domains, {"*.example.com"});
    EXPECT_TRUE(again.added.empty());
    EXPECT_TRUE(again.rows.empty());
    EXPECT_EQ(again.skipped, (Texts{"example.com", "*.example.com"}));
    EXPECT_EQ(again.total, 2U);

    // Within one call, the second 'a.com' meets the rows the first just inserted, so its pair is
    // skipped. The blank value neither adds nor skips anything. The total of 4 is the example.com
    // pair plus the a.com pair.
    const auto twice = store_.add_rules("app", RuleKind::Domains, {"a.com", "a.com", " "});
    EXPECT_EQ(twice.added, (Texts{"a.com", "*.a.com"}));
    EXPECT_EQ(twice.skipped, (Texts{"a.com", "*.a.com"}));
    EXPECT_EQ(twice.total, 4U);
}

// App names match byte for byte. Another case or a leading space makes a separate app, and a rule
// of another kind is not counted in the Ips total.
TEST_F(RuleOperationsTest, AppsAndKindsAreSeparateAndNamesExact) {
    store_.add_rules("app", RuleKind::Ips, {"10.0.0.1"});
    const auto other_app = store_.add_rules("App", RuleKind::Ips, {"10.0.0.1"});
    EXPECT_EQ(other_app.added, Texts{"10.0.0.1"});
    EXPECT_EQ(other_app.total, 1U);
    const auto spaced = store_.add_rules(" app", RuleKind::Ips, {"10.0.0.1"});
    EXPECT_EQ(spaced.app, " app");
    EXPECT_EQ(spaced.total, 1U);
    const auto other_kind = store_.add_rules("app", RuleKind::Cidrs, {"10.0.0.1/32"});
    EXPECT_EQ(other_kind.total, 1U);
    // The first app still holds only its one IP row.
    EXPECT_EQ(store_.list_values("app", RuleKind::Ips), Texts{"10.0.0.1"});
}

// A bad value fails the whole call and leaves no rows, not even for the valid value listed before
// it. delete_rules checks its values the same way.
TEST_F(RuleOperationsTest, ABadValueStoresNothing) {
    EXPECT_EQ(error_text([&] {
                  store_.add_rules("app", RuleKind::Ips, {"10.0.0.1", "bogus"});
              }),
              "invalid IP address syntax");
    EXPECT_EQ(error_text([&] {
                  store_.add_rules("app", RuleKind::Ports, {"tcp/80", "icmp/1"});
              }),
              "port rule protocol must be tcp, udp or any: icmp/1");
    EXPECT_EQ(error_text([&] { store_.delete_rules("app", RuleKind::Cidrs, {"10.0.0.0/99"}); }),
              "IPv4 CIDR prefix must be <= 32: 10.0.0.0/99");
    EXPECT_TRUE(store_.list_values("app", RuleKind::Ips).empty());
    EXPECT_TRUE(store_.list_values("app", RuleKind::Ports).empty());
}

// Quotes, LIKE wildcards, a backslash and SQL fragments reach the database as plain data. The
// table survives and the value comes back byte for byte.
TEST_F(RuleOperationsTest, OutsideTextNeverBecomesSql) {
    const std::string app = "x'); DROP TABLE app_rules; --";
    const std::string value = "a'b\"c%_\\.com";
    const auto added = store_.add_rules(app, RuleKind::Domains, {value});
    EXPECT_EQ(added.added, (Texts{value, "*." + value}));
    // A search for a lone quote matches both rows, because the stored value contains one.
    EXPECT_EQ(store_.list_page(app, RuleKind::Domains, 0, 10, "'").total, 2U);
    // list_values returns values in byte order, which puts '*' (0x2A) before letters.
    EXPECT_EQ(store_.list_values(app, RuleKind::Domains), (Texts{"*." + value, value}));
    // A NUL byte inside a value is kept, not cut.
    const std::string with_nul("n\0ul.com", 8);
    // The length-8 constructor keeps the NUL, and the expected strings carry it too, so a value
    // cut at the NUL would not compare equal.
    EXPECT_EQ(store_.add_rules("x", RuleKind::Domains, {with_nul}).added, (Texts{with_nul, "*." + with_nul}));
    EXPECT_EQ(store_.list_values("x", RuleKind::Domains), (Texts{"*." + with_nul, with_nul}));
}

// Deleting by value normalises first, so '*.A.com.' removes both a.com rows. c.com was never
// stored, so its pair is skipped.
TEST_F(RuleOperationsTest, DeleteByValueTakesBothDomainForms) {
    store_.add_rules("app", RuleKind::Domains, {"a.com", "b.com"});
    const auto result = store_.delete_rules("app", RuleKind::Domains, {"*.A.com.", "c.com"});
    EXPECT_EQ(result.kind, "domains");
    EXPECT_EQ(result.added, (Texts{"a.com", "*.a.com"}));
    // Rows deleted by value are reported with id 0 and index 0.
    EXPECT_EQ(result.rows, (Items{{0, 0, "a.com"}, {0, 0, "*.a.com"}}));
    EXPECT_EQ(result.skipped, (Texts{"c.com", "*.c.com"}));
    // total is what is left for the app and kind, which is the b.com pair.
    EXPECT_EQ(result.total, 2U);
    EXPECT_EQ(store_.list_values("app", RuleKind::Domains), (Texts{"*.b.com", "b.com"}));

    const auto ports = store_.add_rules("app", RuleKind::Ports, {"tcp/80"});
    // 'TCP/80-80' normalises to 'tcp/80' and so deletes the row just added.
    EXPECT_EQ(store_.delete_rules("app", RuleKind::Ports, {"TCP/80-80"}).added, Texts{"tcp/80"});
    // No port rules are left after the previous delete, so the empty request reports total 0.
    EXPECT_EQ(store_.delete_rules("app", RuleKind::Ports, {}).total, 0U);
}

// Only ids naming a current row of this app and kind are deleted. Every other id is echoed in
// skipped as decimal text, in input order.
TEST_F(RuleOperationsTest, DeleteByIdsSkipsUnknownForeignAndRepeatedIds) {
    store_.add_rules("app", RuleKind::Ips, {"10.0.0.5", "10.0.0.6"});
    store_.add_rules("other", RuleKind::Ips, {"10.0.0.5"});
    store_.add_rules("app", RuleKind::Cidrs, {"10.0.0.0/8"});
    const auto five = id_of("app", RuleKind::Ips, "10.0.0.5");
    const auto foreign = id_of("other", RuleKind::Ips, "10.0.0.5");
    const auto other_kind = id_of("app", RuleKind::Cidrs, "10.0.0.0/8");
    // five appears twice. The second time its row is already gone, so it joins the unknown,
    // other-app, other-kind and negative ids in skipped.
    const std::vector<std::int64_t> ids{five, five, 999, foreign, other_kind, -7};

    const auto result = store_.delete_rules_by_ids("app", RuleKind::Ips, ids);
    EXPECT_EQ(result.added, Texts{"10.0.0.5"});
    // Unlike deletes by value, deletes by id report the real id in rows.
    EXPECT_EQ(result.rows, (Items{{five, 0, "10.0.0.5"}}));
    EXPECT_EQ(result.skipped,
              (Texts{std::to_string(five), "999", std::to_string(foreign), std::to_string(other_kind), "-7"}));
    EXPECT_EQ(result.total, 1U);
    // The same value under another app, and the row of another kind, are untouched.
    EXPECT_EQ(store_.list_values("other", RuleKind::Ips), Texts{"10.0.0.5"});
    EXPECT_EQ(store_.list_values("app", RuleKind::Cidrs), Texts{"10.0.0.0/8"});

    // Ids are never given out again.
    const auto readded = store_.add_rules("app", RuleKind::Ips, {"10.0.0.5"});
    // other_kind was the last id handed out before the delete, so a larger id shows the freed id
    // of five was not reused.
    EXPECT_GT(readded.rows.at(0).id, other_kind);
}

TEST_F(RuleOperationsTest, UpdateChangesOneRuleOrSaysWhyNot) {
    store_.add_rules("app", RuleKind::Domains, {"a.com", "b.com"});
    store_.add_rules("app", RuleKind::Ips, {"10.0.0.1", "10.0.0.2"});
    const auto bare = id_of("app", RuleKind::Domains, "a.com");

    // Update normalises the new value but does not expand it. Only the row with this id changes,
    // to '*.c.com'. total counts all four domain rows: *.a.com, *.c.com and the b.com pair.
    const auto result = store_.update_rule_by_id("app", RuleKind::Domains, bare, " *.C.com. ");
    EXPECT_EQ(result, (RuleUpdateResult{"app", "domains", {bare, 0, "*.c.com"}, 4}));
    // The wildcard twin keeps its old value.
    EXPECT_EQ(store_.list_values("app", RuleKind::Domains), (Texts{"*.a.com", "*.b.com", "*.c.com", "b.com"}));

    const auto one = id_of("app", RuleKind::Ips, "10.0.0.1");
    const auto unknown = one + 1000;
    struct Case {
        RuleKind kind;
        std::int64_t id;
        std::string value;
        std::string error;
    };
    // The rows show the order of checks. First the value is checked against the kind. Then the id
    // must exist under this app and kind. Last, the UNIQUE constraint can fail, and SQLite's
    // message follows the id prefix.
    const Case cases[] = {
        {RuleKind::Ips, unknown, " 10.0.0.01 ", "invalid IP address syntax"},  // checked before the lookup
        {RuleKind::Ips, unknown, "10.0.0.9", fmt::format("rule not found: id={}", unknown)},
        {RuleKind::Cidrs, one, "10.0.0.0/8", fmt::format("rule not found: id={}", one)},
        {RuleKind::Ips, one, "10.0.0.2",
         fmt::format(
             "cannot update rule id={}: UNIQUE constraint failed: app_rules.app, app_rules.kind, app_rules.value",
             one)},
        {RuleKind::Ips, one, "\t", "IP rule cannot be empty"},
        {RuleKind::Domains, bare, "..", "domain rule cannot be empty"},
        {RuleKind::Cidrs, one, "", "CIDR rule cannot be empty"},
        {RuleKind::Ports, one, " ", "port rule cannot be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(error_text([&] { store_.update_rule_by_id("app", c.kind, c.id, c.value); }), c.error);
    }
    // None of the failed updates touched the IP rows.
    EXPECT_EQ(store_.list_values("app", RuleKind::Ips), (Texts{"10.0.0.1", "10.0.0.2"}));
    // An IPv6 value under the Ips kind is stored in its compressed, lower-case form.
    EXPECT_EQ(store_.update_rule_by_id("app", RuleKind::Ips, one, "2001:DB8::0:1").row.value, "2001:db8::1");
}

TEST_F(RuleOperationsTest, PagesByValueBytesWithOffsetsAndLimits) {
    store_.add_rules("app", RuleKind::Ports, {"udp/5", "tcp/3", "any/9", "tcp/10", "tcp/20"});
    // 2^63 and the all-ones value give offsets and limits past any signed 64-bit count.
    const std::uint64_t huge = std::uint64_t{1} << 63;
    struct Case {
        std::uint64_t offset;
        std::uint64_t limit;
        Texts values;
    };
    // Rows sort by value bytes, so 'tcp/10' and 'tcp/20' come before 'tcp/3'. An offset of five or
    // more yields an empty page, and a limit past the end just takes the rest.
    const Case cases[] = {
        {0, 200, {"any/9", "tcp/10", "tcp/20", "tcp/3", "udp/5"}},
        {2, 2, {"tcp/20", "tcp/3"}},
        {4, 10, {"udp/5"}},
        {0, 0, {}},
        {5, 10, {}},
        {huge, 10, {}},
        {~std::uint64_t{0}, 10, {}},
        {3, huge, {"tcp/3", "udp/5"}},
        {1, ~std::uint64_t{0}, {"tcp/10", "tcp/20", "tcp/3", "udp/5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("offset={} limit={}", c.offset, c.limit));
        const auto page = store_.list_page("app", RuleKind::Ports, c.offset, c.limit, std::nullopt);
        EXPECT_EQ(page.app, "app");
        EXPECT_EQ(page.kind, "ports");
        EXPECT_EQ(page.total, 5U);
        // The page echoes the requested offset and limit unchanged, even the huge ones.
        EXPECT_EQ(page.offset, c.offset);
        EXPECT_EQ(page.limit, c.limit);
        Texts values;
        for (std::size_t i = 0; i < page.items.size(); ++i) {
            // index is the row's position in the whole ordered list, so it starts at the offset:
            // offset 2 gives indices 2 and 3.
            EXPECT_EQ(page.items[i].index, c.offset + i);
            EXPECT_EQ(page.items[i].id, id_of("app", RuleKind::Ports, page.items[i].value));
            values.push_back(page.items[i].value);
        }
        EXPECT_EQ(values, c.values);
    }
    // An unknown app has a total of zero and is not an error.
    EXPECT_EQ(store_.list_page("none", RuleKind::Ports, 0, 10, std::nullopt).total, 0U);
}

TEST_F(RuleOperationsTest, SearchLowerCasesAndKeepsLikeWildcards) {
    store_.add_rules("app", RuleKind::Domains, {"abc", "a-c", "abd", "xyz", "a%c"});
    store_.add_rules("other", RuleKind::Domains, {"abc"});
    struct Case {
        std::optional<std::string> search;
        Texts values;
    };
    // The search acts as a LIKE pattern matched anywhere in the value. '_' matches any one
    // character and '%' any run, so 'A_C' finds abc, a-c and a%c but not abd. An empty search
    // matches every row.
    const Case cases[] = {
        {"A_C", {"*.a%c", "*.a-c", "*.abc", "a%c", "a-c", "abc"}},
        {"%", {"*.a%c", "*.a-c", "*.abc", "*.abd", "*.xyz", "a%c", "a-c", "abc", "abd", "xyz"}},
        {"", {"*.a%c", "*.a-c", "*.abc", "*.abd", "*.xyz", "a%c", "a-c", "abc", "abd", "xyz"}},
        {"*.X", {"*.xyz"}},
        {"ab", {"*.abc", "*.abd", "abc", "abd"}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.search);
        const auto page = store_.list_page("app", RuleKind::Domains, 0, 100, c.search);
        EXPECT_EQ(page.total, c.values.size());
        Texts values;
        for (const auto& item : page.items) {
            values.push_back(item.value);
        }
        EXPECT_EQ(values, c.values);
    }
    // Search and paging combine. The four matches sort as *.abc, *.abd, abc, abd, and offset 1
    // with limit 2 takes *.abd and abc. index counts positions among the matches, not among all
    // rows.
    const auto paged = store_.list_page("app", RuleKind::Domains, 1, 2, std::string_view("AB"));
    EXPECT_EQ(paged.total, 4U);
    EXPECT_EQ(paged.items, (Items{{id_of("app", RuleKind::Domains, "*.abd"), 1, "*.abd"},
                                  {id_of("app", RuleKind::Domains, "abc"), 2, "abc"}}));
}

// SQLite's built-in LIKE folds only ASCII letters. 'ẞ' matches here because the store lower-cases
// the pattern to 'ß' itself. A total of 2 means both the bare row and its wildcard twin matched.
TEST_F(RuleOperationsTest, SearchLowerCasesUnicodeButSqliteMatchesAsciiOnly) {
    store_.add_rules("app", RuleKind::Domains, {"straße.de"});
    // The pattern is lower-cased fully, the stored value is already lower case.
    EXPECT_EQ(store_.list_page("app", RuleKind::Domains, 0, 10, std::string_view("STRAẞE")).total, 2U);
}

}  // namespace
}  // namespace tarnwick::rules
