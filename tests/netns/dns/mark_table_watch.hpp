#pragma once

// What the routing-update tests look at: the addresses a set of the mark table holds, read back
// from the real nft, and a count of the nft processes the daemon starts and of how many were
// alive at once.

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "common/ip_address.hpp"
#include "netns/netfilter/packet_filter_support.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::dns::testing {

using netfilter::testing::kSystemPath;

// The addresses of `set` in the inet table `table`, ranges and networks spelled out (IPv4 only
// for those, which is all the tests put there).
inline std::set<IpAddress> set_addresses(const std::string& set, const std::string& table = "tarnwick") {
    std::set<IpAddress> out;
    const auto listing = nlohmann::json::parse(netfilter::testing::nft({"-j", "list", "set", "inet", table, set}));
    const auto add_range = [&](const IpAddress& first, const IpAddress& last) {
        for (auto value = first.v4_host_order(); value <= last.v4_host_order(); ++value) {
            out.insert(IpAddress::v4(value));
        }
    };
    for (const auto& item : listing.at("nftables")) {
        if (!item.contains("set") || !item["set"].contains("elem")) {
            continue;
        }
        for (const auto& element : item["set"]["elem"]) {
            if (element.is_string()) {
                out.insert(IpAddress::from_str(element.get<std::string>()));
            } else if (element.contains("range")) {
                add_range(IpAddress::from_str(element["range"][0].get<std::string>()),
                          IpAddress::from_str(element["range"][1].get<std::string>()));
            } else if (element.contains("prefix")) {
                const auto base = IpAddress::from_str(element["prefix"]["addr"].get<std::string>());
                const auto length = element["prefix"]["len"].get<int>();
                add_range(base, IpAddress::v4(base.v4_host_order() | (0xFFFFFFFFu >> length)));
            }
        }
    }
    return out;
}

// An `nft` first on the search path that runs the real one and keeps count, under a file lock, of
// how many runs were started, finished, and alive at the same moment. While held, a run waits
// before it starts the real nft (a slow nft); while failing, a run exits 1 at once. The search path
// is set for the object's lifetime: build it before any thread that spawns.
class NftWatch {
public:
    NftWatch() : search_path_(dir_.path().string() + ":" + kSystemPath) {
        write("live", "0");
        write("peak", "0");
        write("runs", "0");
        write("finished", "0");
        const auto script = dir_.path() / "nft";
        std::ofstream(script) << fmt::format(R"(#!/bin/sh
d='{}'
exec 9>>"$d/lock"
flock 9
live=$(( $(cat "$d/live") + 1 ))
echo $live > "$d/live"
echo $(( $(cat "$d/runs") + 1 )) > "$d/runs"
[ $live -gt $(cat "$d/peak") ] && echo $live > "$d/peak"
flock -u 9
while [ -e "$d/hold" ]; do sleep 0.01; done
if [ -e "$d/fail" ]; then
  echo "refused by the test" >&2
  status=1
else
  /usr/sbin/nft "$@"
  status=$?
fi
flock 9
echo $(( $(cat "$d/live") - 1 )) > "$d/live"
echo $(( $(cat "$d/finished") + 1 )) > "$d/finished"
flock -u 9
exit $status
)",
                                             dir_.path().string());
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    int runs() const { return read("runs"); }
    int finished() const { return read("finished"); }
    int peak() const { return read("peak"); }

    void hold() const { write("hold", ""); }
    void release() const { std::filesystem::remove(dir_.path() / "hold"); }
    void fail(bool on) const {
        if (on) {
            write("fail", "");
        } else {
            std::filesystem::remove(dir_.path() / "fail");
        }
    }
    // Waits until `count` runs have started: a held run is then waiting for release().
    void wait_started(int count) const {
        while (runs() < count) {
            std::this_thread::yield();
        }
    }
    void wait_finished(int count) const {
        while (finished() < count) {
            std::this_thread::yield();
        }
    }

private:
    void write(const char* name, const char* value) const { std::ofstream(dir_.path() / name) << value; }
    int read(const char* name) const {
        int value = -1;
        std::ifstream(dir_.path() / name) >> value;
        return value;
    }

    tarnwick::testing::TempDir dir_;
    netfilter::testing::SearchPath search_path_;
};

}  // namespace tarnwick::dns::testing
