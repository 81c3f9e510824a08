/*
 * Opens a listening TCP acceptor in four steps (open, address reuse, bind, listen). Each step runs
 * only if the previous one succeeded.
 */
#include "async/tcp_listener.hpp"

#include "common/error_code.hpp"

namespace tarnwick {

boost::asio::ip::tcp::acceptor open_tcp_listener(const Executor& executor,
                                                 const boost::asio::ip::tcp::endpoint& endpoint) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(executor);
    boost::system::error_code code;
    acceptor.open(endpoint.protocol(), code);
    if (!code) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), code);
    }
    if (!code) {
        acceptor.bind(endpoint, code);
    }
    if (!code) {
        acceptor.listen(tcp::acceptor::max_listen_connections, code);
    }
    // Only the first failing step's code is thrown, converted by error_from_code.
    if (code) {
        throw error_from_code(code);
    }
    return acceptor;
}

}  // namespace tarnwick
