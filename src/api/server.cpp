#include "api/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>

#include "api/http_connection.hpp"
#include "async/async_error.hpp"
#include "async/in_flight_limit.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"
#include "async/tcp_listener.hpp"
#include "async/time_limit.hpp"
#include "common/log.hpp"

namespace tarnwick::api {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using detail::tcp;
using namespace boost::asio::experimental::awaitable_operators;

struct ApiListener::Impl {
    explicit Impl(tcp::acceptor listening) : acceptor(std::move(listening)) {}
    tcp::acceptor acceptor;
};

ApiListener::ApiListener() = default;
ApiListener::ApiListener(ApiListener&&) noexcept = default;
ApiListener& ApiListener::operator=(ApiListener&&) noexcept = default;
ApiListener::~ApiListener() = default;

ApiListener ApiListener::bind(const Executor& executor, std::string_view bind) {
    const auto address = SocketAddress::parse(bind);
    if (!address) {
        throw Error("could not resolve to any address");
    }
    sockaddr_storage storage{};
    const socklen_t length = address->to_sockaddr(storage);
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), &storage, length);
    endpoint.resize(length);

    ApiListener listener;
    listener.impl_ = std::make_unique<Impl>(open_tcp_listener(executor, endpoint));
    return listener;
}

std::uint16_t ApiListener::local_port() const { return impl_->acceptor.local_endpoint().port(); }

Task<void> wait_for_shutdown(ShutdownReceiver receiver) {
    co_await shutdown_requested(receiver);
    TW_INFO(log::target::api, "api server shutdown requested");
}

namespace {

constexpr auto kRoomCheckInterval = std::chrono::milliseconds(100);

// The session's descriptor counts against the limit until the session ends.
Task<void> holding(InFlightPermit /*permit*/, Task<void> session) { co_await std::move(session); }

Task<void> accept_connections(const Executor& executor, tcp::acceptor& acceptor,
                              const std::shared_ptr<const Router>& router,
                              const std::shared_ptr<detail::ConnectionRegistry>& registry,
                              const ServerTimeouts& timeouts, TaskGroup& sessions, InFlightLimit& connections) {
    while (true) {
        auto [pending] = co_await acceptor.async_wait(tcp::acceptor::wait_read, as_tuple(use_awaitable));
        if (is_cancellation(pending)) {
            co_return;
        }
        // At the limit, with a peer waiting, a connection that has sent nothing since its accept,
        // or else one whose body falls behind the minimum rate, gives its place up, so neither
        // silent nor trickling peers can lock out the next request; one just accepted may not be
        // counted yet, hence the look again. When there is none, waiting here leaves further peers
        // in the kernel's listen queue, which costs us no descriptor.
        auto permit = connections.try_acquire();
        while (!permit) {
            registry->make_room(timeouts.body_schedule);
            permit = co_await within(kRoomCheckInterval, connections.acquire());
        }
        auto [code, socket] = co_await acceptor.async_accept(executor, as_tuple(use_awaitable));
        if (is_cancellation(code)) {
            co_return;
        }
        if (code == boost::asio::error::would_block || code == boost::asio::error::try_again) {
            continue;  // the waiting peer went away before the accept
        }
        if (code) {
            TW_WARN(log::target::api, "api server cannot accept a connection: {}", error_from_code(code).inline_text());
            co_await sleep_for(kAcceptBackOff);
            continue;
        }
        sessions.spawn("api connection",
                       holding(std::move(*permit), detail::run_session(std::move(socket), router, registry, timeouts)));
    }
}

}  // namespace

Task<void> serve_api(Executor executor, ApiListener listener, std::shared_ptr<const Router> router,
                     ShutdownReceiver shutdown, ServerTimeouts timeouts, std::size_t max_connections,
                     StopBlockingCalls stop_blocking_calls) {
    auto& acceptor = listener.impl_->acceptor;
    auto registry = std::make_shared<detail::ConnectionRegistry>();
    // Outlives the sessions and their permits: they all end before the last wait below returns.
    InFlightLimit connections(max_connections);
    TaskGroup sessions(executor);
    co_await (accept_connections(executor, acceptor, router, registry, timeouts, sessions, connections) ||
              wait_for_shutdown(std::move(shutdown)));
    boost::system::error_code ignored;
    acceptor.close(ignored);
    const auto drain_start = std::chrono::steady_clock::now();
    registry->drain(drain_start + timeouts.drain_body);
    if (!co_await within(timeouts.drain, sessions.wait_all())) {
        TW_WARN(log::target::api, "api server drain did not finish within {} ms: closing {} connection(s)",
                std::chrono::duration_cast<std::chrono::milliseconds>(timeouts.drain).count(), sessions.running());
        // A request waiting for a blocking call cannot be cancelled out of it, since the call may
        // refer into the request's frame: the call is ended instead, and the request answers its
        // failure.
        if (stop_blocking_calls) {
            stop_blocking_calls();
        }
        if (!co_await within(timeouts.drain_answer, sessions.wait_all())) {
            sessions.cancel_all(boost::asio::cancellation_type::terminal);
            co_await sessions.wait_all();
        }
    }
}

}  // namespace tarnwick::api
