/*
 * Implements the store's rule operations on the SQLite table, each inside with_lock. Adding and
 * deleting by value normalize the input first; deleting by ids and updating work one id at a time;
 * listing reads a page or every value. Prepared statements are bound again for each value in a
 * loop. Each write closes with count_locked, so its result carries the total after the writes.
 */
#include <fmt/format.h>
#include <limits>

#include "common/error.hpp"
#include "common/text.hpp"
#include "rules/normalize.hpp"
#include "rules/rules_store.hpp"
#include "rules/sql_text.hpp"
#include "rules/sqlite.hpp"

// Each operation holds the lock from its first statement to its count, so `total` and the rows come
// from one state. Statements commit one by one: an error part-way keeps the earlier writes.
namespace tarnwick::rules {
namespace {

// Offsets and limits are bound as signed integers. Beyond the signed range SQLite would read a
// negative offset as 0 and serve the first rules for an offset past the end, so such values are
// held at the largest signed one, which is past any table anyway.
std::int64_t bound_count(std::uint64_t value) {
    // Example: an offset of 2^64−1 is bound as 2^63−1, and any value below that passes unchanged.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value < max ? value : max);
}

}  // namespace

// Values are normalized inside the lock but before the loop, so one bad value throws before any
// insert and nothing is written.
RuleMutationResult RulesStore::add_rules(std::string_view app, RuleKind kind, std::vector<std::string> values) const {
    RuleMutationResult result{.app = std::string(app), .kind = std::string(kind.as_str())};
    with_lock([&](sqlite::Connection& conn) {
        const auto normalized = normalize_rules(kind, std::move(values));
        auto insert = conn.prepare(sql::kInsert);
        auto select_id = conn.prepare(sql::kSelectId);
        for (const std::string& value : normalized) {
            insert.bind(1, app).bind(2, kind.as_str()).bind(3, value);
            if (insert.execute() == 0) {
                // Stored already, or given earlier in this call.
                result.skipped.push_back(value);
                continue;
            }
            select_id.bind(1, app).bind(2, kind.as_str()).bind(3, value);
            // The id comes from a second lookup by the same app, kind and value. If that finds no
            // row, the call fails even though the insert already ran.
            const auto id = select_id.query_int64();
            if (!id) {
                throw Error("query returned no rows");
            }
            result.added.push_back(value);
            result.rows.push_back({.id = *id, .index = 0, .value = value});
        }
        result.total = count_locked(conn, app, kind);
    });
    return result;
}

// Values go through the same normalization as adding, so deleting "example.com" removes both
// "example.com" and "*.example.com". Removed values are reported under `added`, and their rows
// carry id 0.
RuleMutationResult RulesStore::delete_rules(std::string_view app, RuleKind kind,
                                            std::vector<std::string> values) const {
    RuleMutationResult result{.app = std::string(app), .kind = std::string(kind.as_str())};
    with_lock([&](sqlite::Connection& conn) {
        const auto normalized = normalize_rules(kind, std::move(values));
        auto remove = conn.prepare(sql::kDeleteByValue);
        for (const std::string& value : normalized) {
            remove.bind(1, app).bind(2, kind.as_str()).bind(3, value);
            // A value with no stored row, or one repeated after its first removal in this call,
            // goes to skipped.
            if (remove.execute() == 0) {
                result.skipped.push_back(value);
                continue;
            }
            result.added.push_back(value);
            result.rows.push_back({.id = 0, .index = 0, .value = value});
        }
        result.total = count_locked(conn, app, kind);
    });
    return result;
}

// Each id is looked up together with the app and kind, so an id that belongs to another app or
// kind counts as unknown and is not deleted.
RuleMutationResult RulesStore::delete_rules_by_ids(std::string_view app, RuleKind kind,
                                                   std::span<const std::int64_t> ids) const {
    RuleMutationResult result{.app = std::string(app), .kind = std::string(kind.as_str())};
    with_lock([&](sqlite::Connection& conn) {
        auto select_value = conn.prepare(sql::kSelectValueById);
        auto remove = conn.prepare(sql::kDeleteById);
        for (const std::int64_t id : ids) {
            select_value.bind(1, id).bind(2, app).bind(3, kind.as_str());
            auto value = select_value.query_text();
            if (!value) {
                result.skipped.push_back(std::to_string(id));
                continue;
            }
            // The delete binds only the id; the select above has already tied that id to this app
            // and kind.
            remove.bind(1, id).execute();
            // The row copies the value before it is moved into added, so both hold the text.
            result.rows.push_back({.id = id, .index = 0, .value = *value});
            result.added.push_back(std::move(*value));
        }
        result.total = count_locked(conn, app, kind);
    });
    return result;
}

// The new value is normalized before the lock is taken, so a blank or unparsable value fails
// without touching the database. A domain is stored as written, with no "*." companion.
RuleUpdateResult RulesStore::update_rule_by_id(std::string_view app, RuleKind kind, std::int64_t id,
                                               std::string_view value) const {
    RuleUpdateResult result{.app = std::string(app), .kind = std::string(kind.as_str())};
    result.row = {.id = id, .index = 0, .value = normalize_rule(kind, value)};
    with_lock([&](sqlite::Connection& conn) {
        auto exists = conn.prepare(sql::kExistsById);
        exists.bind(1, id).bind(2, app).bind(3, kind.as_str());
        // An id that is missing, or that belongs to another app or kind, gives "rule not found".
        if (!exists.query_int64()) {
            throw Error(fmt::format("rule not found: id={}", id));
        }
        try {
            auto update = conn.prepare(sql::kUpdateValue);
            update.bind(1, result.row.value).bind(2, id).bind(3, app).bind(4, kind.as_str()).execute();
        } catch (const Error& error) {
            // Only errors from preparing or running the update get the id context; the not-found
            // error above does not.
            throw error.context(fmt::format("cannot update rule id={}", id));
        }
        result.total = count_locked(conn, app, kind);
    });
    return result;
}

RuleListPage RulesStore::list_page(std::string_view app, RuleKind kind, std::uint64_t offset, std::uint64_t limit,
                                   std::optional<std::string_view> search) const {
    // The page echoes offset and limit as given; only the values bound to SQL are clamped.
    RuleListPage page{.app = std::string(app), .kind = std::string(kind.as_str()), .offset = offset, .limit = limit};
    with_lock([&](sqlite::Connection& conn) {
        std::optional<sqlite::Statement> rows;
        if (search) {
            // The search's own "%" and "_" stay wildcards.
            std::string pattern = "%";
            // A search of "Foo" becomes the pattern "%foo%".
            pattern += text::to_lower(*search);
            pattern += '%';
            auto count = conn.prepare(sql::kCountMatching);
            count.bind(1, app).bind(2, kind.as_str()).bind(3, pattern);
            // With a search, total counts only the matching rows, not every rule of this app and
            // kind.
            page.total = static_cast<std::uint64_t>(count.query_int64().value_or(0));
            rows.emplace(conn.prepare(sql::kSearchPage));
            rows->bind(1, app).bind(2, kind.as_str()).bind(3, pattern);
            rows->bind(4, bound_count(limit)).bind(5, bound_count(offset));
        } else {
            page.total = count_locked(conn, app, kind);
            rows.emplace(conn.prepare(sql::kPage));
            rows->bind(1, app).bind(2, kind.as_str()).bind(3, bound_count(limit)).bind(4, bound_count(offset));
        }
        // index is the absolute position: with offset 20, the page's rows get 20, 21 and so on.
        for (std::uint64_t position = 0; rows->step(); ++position) {
            page.items.push_back(
                {.id = rows->column_int64(0), .index = offset + position, .value = rows->column_text(1)});
        }
    });
    return page;
}

// Every value of one app and kind, in the order the statement returns them, without paging or
// search. hydrate_apps reads its lists through this.
std::vector<std::string> RulesStore::list_values(std::string_view app, RuleKind kind) const {
    std::vector<std::string> values;
    with_lock([&](sqlite::Connection& conn) {
        auto statement = conn.prepare(sql::kListValues);
        statement.bind(1, app).bind(2, kind.as_str());
        while (statement.step()) {
            values.push_back(statement.column_text(0));
        }
    });
    return values;
}

}  // namespace tarnwick::rules
