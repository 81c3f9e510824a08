#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "common/unique_fd.hpp"

namespace tarnwick::dns {

// The server's one UDP socket, in blocking mode: its readers wait in the receive itself, and every
// UDP query task holds a share and sends its whole answer as one datagram with sendto, which needs
// no strand between concurrent senders.
struct UdpServerSocket {
    UniqueFd fd;
};

// One accepted TCP connection; closed when the task that owns it ends.
struct TcpClientConnection {
    boost::asio::ip::tcp::socket socket;
};

}  // namespace tarnwick::dns
