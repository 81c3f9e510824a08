// The codec and the message rules against real answers: a dnsmasq inside this test's own network
// namespace, asked over loopback only.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dns/local_answer.hpp"
#include "dns/message.hpp"
#include "dns/message_builder.hpp"
#include "dns/message_rules.hpp"
#include "dns/text_forms.hpp"
#include "support/run_program.hpp"

namespace tarnwick::dns {
namespace {

// Must match the --port argument given to dnsmasq below.
constexpr std::uint16_t kPort = 5300;
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
// many.test gets this many addresses, enough that the answer is truncated over UDP but arrives
// whole over TCP.
constexpr int kManyRecords = 40;

// Closes the descriptor it owns when destroyed, and only then, because copying is deleted. A
// negative descriptor from a failed socket() is never closed, and the calls made on it fail.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// dnsmasq on 127.0.0.1:5300 answering from its command line only; stopped by its pid.
class Dnsmasq {
public:
    // --no-daemon keeps the started process in the foreground as the child whose pid is kept. The
    // empty conf file, --no-resolv and --no-hosts leave only the records listed here. If
    // start_program throws, pid_ is -1 and started() reports false.
    Dnsmasq() {
        std::vector<std::string> args = {kDnsmasq,
                                         "--no-daemon",
                                         "--port=5300",
                                         "--listen-address=127.0.0.1",
                                         "--bind-interfaces",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--conf-file=/dev/null",
                                         "--pid-file=",
                                         "--user=root",
                                         "--group=root",
                                         "--address=/x.test/192.0.2.7",
                                         "--address=/x.test/2001:db8::7",
                                         "--address=/nx.test/",
                                         "--host-record=target.test,192.0.2.9",
                                         "--host-record=target.test,192.0.2.10",
                                         "--host-record=target.test,2001:db8::9",
                                         "--cname=Alias.test,target.test",
                                         "--host-record=xn--bcher-kva.test,192.0.2.11",
                                         "--local=/loc.test/",
                                         "--host-record=h.loc.test,192.0.2.12",
                                         "--txt-record=txt.test,hello"};
        for (int i = 1; i <= kManyRecords; ++i) {
            args.push_back("--host-record=many.test,198.51.100." + std::to_string(i));
        }
        try {
            pid_ = tarnwick::testing::start_program(kDnsmasq, args);
        } catch (const std::runtime_error&) {
            pid_ = -1;
        }
    }
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;
    // SIGTERM, then a blocking waitpid, so the child is reaped before the next test starts its own
    // dnsmasq on the same port.
    ~Dnsmasq() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // With WNOHANG, waitpid returns 0 while the child still runs. It returns the pid once the
    // child has exited, or -1 on error, so both mean the process has ended.
    bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

sockaddr_in server_address() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// True only when poll reports the one descriptor ready. A timeout (0) or an error (-1) gives
// false.
bool wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
}

// One datagram out and one back, on a fresh socket for each query, so an earlier query's late
// answer cannot be read. A short send, a timeout or a receive error gives nullopt. The 4096-byte
// buffer is cut to the bytes received.
std::optional<std::vector<std::uint8_t>> ask_udp(std::span<const std::uint8_t> query, int timeout_ms = 2000) {
    const FileDescriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto address = server_address();
    if (::sendto(fd.get(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address) != static_cast<ssize_t>(query.size())) {
        return std::nullopt;
    }
    if (!wait_readable(fd.get(), timeout_ms)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(4096);
    const auto received = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (received < 0) {
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(received));
    return buffer;
}

// Loops because a stream recv may return fewer bytes than asked. Each piece waits up to 2000 ms,
// and a closed peer (0) or an error ends with false.
bool read_exactly(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (!wait_readable(fd, 2000)) {
            return false;
        }
        const auto got = ::recv(fd, data + done, size - done, 0);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// A successful connect shows that dnsmasq's TCP listener is up. The socket closes again at once.
bool accepts_connections() {
    const FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = server_address();
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// DNS over TCP framing: a two-byte big-endian length, then the message. For example, a 29-byte
// query goes out as 0x00 0x1D followed by its bytes, and the answer comes back the same way.
std::optional<std::vector<std::uint8_t>> ask_tcp(std::span<const std::uint8_t> query) {
    const FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = server_address();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(query.size() >> 8),
                                        static_cast<std::uint8_t>(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    // MSG_NOSIGNAL turns a peer that has closed into a failed send instead of a SIGPIPE.
    if (::send(fd.get(), framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) {
        return std::nullopt;
    }
    std::uint8_t prefix[2];
    if (!read_exactly(fd.get(), prefix, 2)) {
        return std::nullopt;
    }
    // The prefix gives the answer's length. For example, 0x01 0x2C asks for 300 more bytes.
    std::vector<std::uint8_t> answer(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
    if (!read_exactly(fd.get(), answer.data(), answer.size())) {
        return std::nullopt;
    }
    return answer;
}

// A query with recursion desired and one IN question. With edns set, it also has an OPT record
// under the root name whose class field carries 1232 and which has no data.
std::vector<std::uint8_t> make_query(std::uint16_t id, std::string_view name, std::uint16_t type, bool edns) {
    MessageBuilder builder(Header{.id = id, .rd = true});
    builder.add_question(WireName::from_text(name).view(), type, record_class::IN);
    if (edns) {
        builder.add_record(Section::Additional, WireName().view(), record_type::OPT, 1232, 0, {});
    }
    return std::move(builder).finish();
}

class DnsmasqAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        // Where dnsmasq is missing, the test is skipped rather than failed.
        if (::access(kDnsmasq, X_OK) != 0) {
            GTEST_SKIP() << "dnsmasq is not installed";
        }
        server_ = std::make_unique<Dnsmasq>();
        ASSERT_TRUE(server_->started());
        // Its datagram socket is bound before its stream one listens: a query sent from then on waits
        // for it in the socket.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every 5 ms for up to 10 s. It stops early if dnsmasq exits, which running()
        // detects.
        while (!accepts_connections()) {
            ASSERT_TRUE(server_->running()) << "dnsmasq ended during its start";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "dnsmasq did not listen on port " << kPort;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::unique_ptr<Dnsmasq> server_;
};

// Addresses become text so that a failed comparison prints readable values.
std::vector<std::string> texts(const std::vector<IpAddress>& addresses) {
    std::vector<std::string> out;
    for (const auto& address : addresses) {
        out.push_back(address.to_string());
    }
    return out;
}

TEST_F(DnsmasqAnswers, AnswersParseAndAreJudged) {
    // One row per query: name, type and EDNS, the expected code text, the A and AAAA addresses,
    // the domain the resolution reports, and the two verdicts.
    struct Case {
        std::string_view name;
        std::uint16_t type;
        bool edns;
        std::string_view code;
        std::vector<std::string> a;
        std::vector<std::string> aaaa;
        std::string_view domain;  // empty: no resolution
        bool try_next;
        bool cacheable;
    };
    const Case cases[] = {
        {"www.X.test.", record_type::A, false, "NoError", {"192.0.2.7"}, {}, "www.x.test", false, true},
        {"www.x.test.", record_type::AAAA, true, "NoError", {}, {"2001:db8::7"}, "www.x.test", false, true},
        {"alias.test.", record_type::A, true, "NoError", {"192.0.2.9", "192.0.2.10"}, {}, "alias.test", false, true},
        {"target.test.",
         record_type::ANY,
         false,
         "NoError",
         {"192.0.2.9", "192.0.2.10"},
         {"2001:db8::9"},
         "target.test",
         false,
         true},
        {"txt.test.", record_type::TXT, false, "NoError", {}, {}, "", false, true},
        {"h.loc.test.", record_type::AAAA, false, "NoError", {}, {}, "", true, false},
        {"h.loc.test.", record_type::MX, true, "NoError", {}, {}, "", false, true},
        {"target.test.", record_type::MX, false, "Refused", {}, {}, "", true, false},
        {"xn--bcher-kva.test.",
         record_type::A,
         false,
         "NoError",
         {"192.0.2.11"},
         {},
         "b\xc3\xbc"
         "cher.test",
         false,
         true},
        {"a.nx.test.", record_type::A, false, "NXDomain", {}, {}, "", true, false},
        {"unknown.invalid.", record_type::A, true, "Refused", {}, {}, "", true, false},
    };
    // ++id runs before each use, so the cases use ids from 0x101 upward, each its own, and the
    // echoed id is checked against it.
    std::uint16_t id = 0x100;
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.name) + " " + record_type_text(test.type));
        const auto query_bytes = make_query(++id, test.name, test.type, test.edns);
        const auto request = Message::parse(query_bytes);
        // The built bytes go out unchanged. request is the parsed copy that the rule functions
        // judge the answer against.
        const auto answer = ask_udp(query_bytes);
        ASSERT_TRUE(answer);
        const auto message = Message::parse(*answer);
        EXPECT_EQ(message.header().id, id);
        // dnsmasq's answer is expected to carry an OPT record exactly when the query had one.
        EXPECT_EQ(message.edns().has_value(), test.edns);
        const auto inspection = inspect_response(request, *answer, false);
        EXPECT_EQ(inspection.log.code, test.code);
        EXPECT_EQ(texts(inspection.log.a_records), test.a);
        EXPECT_EQ(texts(inspection.log.aaaa_records), test.aaaa);
        EXPECT_EQ(inspection.resolution.has_value(), !test.domain.empty());
        if (inspection.resolution) {
            EXPECT_EQ(inspection.resolution->domain, test.domain);
        }
        EXPECT_EQ(should_try_next_upstream(request, *answer), test.try_next);
        EXPECT_EQ(response_is_cacheable(request, *answer), test.cacheable);

        // A stored answer handed to a later query at once differs in its first two bytes alone.
        const auto rewritten = rewrite_response_id(*answer, 0xC0DE, 0);
        ASSERT_EQ(rewritten.size(), answer->size());
        EXPECT_EQ(rewritten[0], 0xC0);
        EXPECT_EQ(rewritten[1], 0xDE);
        EXPECT_TRUE(std::equal(rewritten.begin() + 2, rewritten.end(), answer->begin() + 2));

        // The local SERVFAIL for this query parses as dnsmasq's answers do.
        const auto servfail_bytes = build_servfail_response(request);
        const auto servfail = Message::parse(servfail_bytes);
        EXPECT_EQ(servfail.header().id, id);
        EXPECT_EQ(servfail.questions()[0].name.to_text(), request.questions()[0].name.to_text());
    }
}

TEST_F(DnsmasqAnswers, LargeAnswerOverTcpAndTruncatedOverUdp) {
    const auto query_bytes = make_query(0x4242, "many.test.", record_type::A, false);
    const auto request = Message::parse(query_bytes);

    // Over TCP the whole answer arrives: TC is clear and all 40 records are present.
    const auto over_tcp = ask_tcp(query_bytes);
    ASSERT_TRUE(over_tcp);
    const auto full = Message::parse(*over_tcp);
    EXPECT_FALSE(full.header().tc);
    EXPECT_EQ(full.answers().size(), static_cast<std::size_t>(kManyRecords));
    const auto addresses = extract_a_records(full.answers());
    ASSERT_EQ(addresses.size(), static_cast<std::size_t>(kManyRecords));
    EXPECT_EQ(addresses.front().to_string(), "198.51.100.1");
    EXPECT_EQ(addresses.back().to_string(), "198.51.100.40");
    // The id rewrite leaves a large answer's body unchanged too.
    const auto rewritten = rewrite_response_id(*over_tcp, 7, 0);
    EXPECT_TRUE(std::equal(rewritten.begin() + 2, rewritten.end(), over_tcp->begin() + 2));

    // The same query, without EDNS, over UDP: the answer is at most 512 bytes, has TC set and
    // carries fewer records.
    const auto over_udp = ask_udp(query_bytes);
    ASSERT_TRUE(over_udp);
    EXPECT_LE(over_udp->size(), 512u);
    const auto cut = Message::parse(*over_udp);
    EXPECT_TRUE(cut.header().tc);
    EXPECT_LT(cut.answers().size(), static_cast<std::size_t>(kManyRecords));
    // For this truncated answer, trying the next upstream is expected exactly when no answer
    // record is left.
    EXPECT_EQ(should_try_next_upstream(request, *over_udp), cut.answers().empty());
}

}  // namespace
}  // namespace tarnwick::dns
