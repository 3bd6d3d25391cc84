/*
 * Creates the stream's unopened TCP socket and closes it both ways; errors are ignored, so a
 * repeated close or vanished peer never throws.
 */
#include "smtpserver/ConnectionStream.h"

namespace SmtpServer {

CConnectionStream::CConnectionStream(boost::asio::io_context& ioContext) : m_socket(ioContext) {}

CConnectionStream::~CConnectionStream() = default;

void CConnectionStream::Close() {
    boost::system::error_code ignored;
    m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

}  // namespace SmtpServer
