// SMTP load generator: N parallel sessions send M messages (a new connection per message:
// EHLO, MAIL, RCPT x R, DATA with a body of S bytes, QUIT) to a running receiver and print
// dialogues per second. With --conn STRING it also waits until the relay has stored every
// message with its queue rows and prints that rate.
//
//   bench_smtp_load --port 6700 [--host 127.0.0.1] [--sessions 20] [--messages 20000]
//                   [--size 2048] [--rcpts 1] [--conn sqlite:/path/kova.db] [--user U --pass P]
//                   [--keep 1]   (each session sends all its messages over one connection)
//                   [--tls 1]    (STARTTLS after the greeting's EHLO, then EHLO again)
// With --tls the figures include the handshakes: one per connection, so one per message
// without --keep. The certificate is not checked; the server's is a test's own.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/DbAccess.h"
#include "smtp/auth/Base64.h"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "6700";
    int sessions = 20;
    int messages = 20000;
    int size = 2048;
    int rcpts = 1;
    std::string conn;
    std::string user;
    std::string pass;
    bool keep = false;  // one connection per session for all its messages
    bool tls = false;   // STARTTLS on every connection
    // The client side of TLS, shared by the sessions: no certificate check.
    boost::asio::ssl::context* tlsContext = nullptr;
};

std::string Base64(const std::string& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    size_t length = 0;
    Base64Encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data(),
                 out.size(), &length);
    out.resize(length);
    return out;
}

class Session {
public:
    Session(boost::asio::io_context& io, const tcp::resolver::results_type& endpoints)
        : m_socket(io) {
        boost::asio::connect(m_socket, endpoints);
    }
    // From here every read and write goes through TLS.
    void Handshake(boost::asio::ssl::context& context) {
        m_tls.emplace(m_socket, context);
        m_tls->handshake(boost::asio::ssl::stream_base::client);
    }
    // Reads one reply (all its lines) and returns its code.
    int Reply() {
        for (;;) {
            size_t eol = m_buffer.find("\r\n");
            while (eol == std::string::npos) {
                char chunk[4096];
                size_t n = m_tls ? m_tls->read_some(boost::asio::buffer(chunk))
                                 : m_socket.read_some(boost::asio::buffer(chunk));
                m_buffer.append(chunk, n);
                eol = m_buffer.find("\r\n");
            }
            std::string line = m_buffer.substr(0, eol);
            m_buffer.erase(0, eol + 2);
            if (line.size() < 4 || line[3] != '-') return std::atoi(line.c_str());
        }
    }
    int Command(const std::string& line) {
        Send(line + "\r\n");
        return Reply();
    }
    void Send(const std::string& data) {
        if (m_tls)
            boost::asio::write(*m_tls, boost::asio::buffer(data));
        else
            boost::asio::write(m_socket, boost::asio::buffer(data));
    }

private:
    tcp::socket m_socket;
    std::optional<boost::asio::ssl::stream<tcp::socket&>> m_tls;
    std::string m_buffer;
};

std::string MakeBody(int size, int index) {
    std::string head = "From: bench@example.com\r\nTo: rcpt@example.com\r\nSubject: load " +
                       std::to_string(index) + "\r\n\r\n";
    std::string body = head;
    while (body.size() + 80 < static_cast<size_t>(size)) body += std::string(76, 'x') + "\r\n";
    return body + ".\r\n";
}

// Greeting, EHLO (and STARTTLS and EHLO again) and the login when one is given.
bool Begin(Session& s, const Options& o) {
    if (s.Reply() != 220) return false;
    if (s.Command("EHLO bench.example") != 250) return false;
    if (o.tls) {
        if (s.Command("STARTTLS") != 220) return false;
        s.Handshake(*o.tlsContext);
        if (s.Command("EHLO bench.example") != 250) return false;
    }
    if (!o.user.empty()) {
        if (s.Command("AUTH LOGIN") != 334 || s.Command(Base64(o.user)) != 334 ||
            s.Command(Base64(o.pass)) != 235)
            return false;
    }
    return true;
}

// One mail transaction; true when the body got 250.
bool Transaction(Session& s, const Options& o, int index) {
    if (s.Command("MAIL FROM:<bench@example.com>") != 250) return false;
    for (int r = 0; r < o.rcpts; ++r)
        if (s.Command("RCPT TO:<rcpt" + std::to_string(r) + "@example.com>") != 250) return false;
    if (s.Command("DATA") != 354) return false;
    s.Send(MakeBody(o.size, index));
    return s.Reply() == 250;
}

bool SendOne(boost::asio::io_context& io, const tcp::resolver::results_type& endpoints,
             const Options& o, int index) {
    Session s(io, endpoints);
    if (!Begin(s, o) || !Transaction(s, o, index)) return false;
    s.Command("QUIT");
    return true;
}

// All messages of one worker over one connection; a failure opens a new one.
void SendKept(boost::asio::io_context& io, const tcp::resolver::results_type& endpoints,
              const Options& o, std::atomic<int>& next, std::atomic<int>& ok,
              std::atomic<int>& failed) {
    std::unique_ptr<Session> s;
    for (int i = next++; i < o.messages; i = next++) {
        try {
            if (!s) {
                s = std::make_unique<Session>(io, endpoints);
                if (!Begin(*s, o)) throw std::runtime_error("session refused");
            }
            if (Transaction(*s, o, i)) {
                ok++;
                continue;
            }
            failed++;
            s.reset();
        } catch (const std::exception&) {
            failed++;
            s.reset();
        }
    }
    if (s) s->Command("QUIT");
}

int64_t QueuedRows(CDbAccess& db) {
    db.Open();
    int count = db.SendQueueGetCount(0);
    db.Close();
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--host")
            o.host = v;
        else if (k == "--port")
            o.port = v;
        else if (k == "--sessions")
            o.sessions = std::stoi(v);
        else if (k == "--messages")
            o.messages = std::stoi(v);
        else if (k == "--size")
            o.size = std::stoi(v);
        else if (k == "--rcpts")
            o.rcpts = std::stoi(v);
        else if (k == "--conn")
            o.conn = v;
        else if (k == "--user")
            o.user = v;
        else if (k == "--pass")
            o.pass = v;
        else if (k == "--keep")
            o.keep = v == "1";
        else if (k == "--tls")
            o.tls = v == "1";
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    boost::asio::ssl::context tlsContext(boost::asio::ssl::context::tls_client);
    o.tlsContext = &tlsContext;
    std::unique_ptr<CDbAccess> db;
    int64_t rowsBefore = 0;
    if (!o.conn.empty()) {
        db = std::make_unique<CDbAccess>(o.conn);
        rowsBefore = QueuedRows(*db);
    }

    std::atomic<int> next{0}, ok{0}, failed{0};
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < o.sessions; ++t)
        workers.emplace_back([&] {
            boost::asio::io_context io;
            tcp::resolver resolver(io);
            auto endpoints = resolver.resolve(o.host, o.port);
            if (o.keep) {
                SendKept(io, endpoints, o, next, ok, failed);
                return;
            }
            for (int i = next++; i < o.messages; i = next++) {
                try {
                    (SendOne(io, endpoints, o, i) ? ok : failed)++;
                } catch (const std::exception&) {
                    failed++;
                }
            }
        });
    for (auto& w : workers) w.join();
    double accepted = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sessions %d%s%s, messages %d x %d bytes, %d recipient(s)\n", o.sessions,
                o.keep ? " (kept connections)" : "", o.tls ? " with STARTTLS" : "", o.messages,
                o.size, o.rcpts);
    std::printf("accepted: %d ok, %d failed in %.2f s = %.0f messages/s\n", ok.load(),
                failed.load(), accepted, ok / accepted);

    if (db) {
        int64_t expected = rowsBefore + static_cast<int64_t>(ok) * o.rcpts;
        int64_t rows = 0;
        auto give_up = Clock::now() + std::chrono::minutes(10);
        while ((rows = QueuedRows(*db)) < expected && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        double stored = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("stored with rows: %lld of %lld rows after %.2f s = %.0f messages/s\n",
                    static_cast<long long>(rows - rowsBefore),
                    static_cast<long long>(expected - rowsBefore), stored, ok / stored);
    }
    return failed == 0 ? 0 : 1;
}
