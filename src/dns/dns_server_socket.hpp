#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tarnwick::dns {

// The server's UDP socket. Every UDP query task holds a share and sends its whole answer as one
// datagram with the synchronous send_to, which needs no strand between concurrent senders.
struct UdpServerSocket {
    boost::asio::ip::udp::socket socket;
};

// One accepted TCP connection; closed when the task that owns it ends.
struct TcpClientConnection {
    boost::asio::ip::tcp::socket socket;
};

}  // namespace tarnwick::dns
