"""A minimal SMTP server with STARTTLS for the sender's TLS tests (smtp-sink has no TLS).
It takes every message and keeps (tls_active, recipient, data) of each."""
import socket
import ssl
import subprocess
import threading


def make_certificate(folder):
    """A self-signed certificate for "localhost"; (certificate path, key path)."""
    cert, key = folder + "/cert.pem", folder + "/key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=120)
    return cert, key


class TlsSmtpServer:
    def __init__(self, cert, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.messages = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        tls = False
        conn.settimeout(30)
        stream = conn.makefile("rb")
        try:
            conn.sendall(b"220 localhost ESMTP\r\n")
            rcpt = None
            while True:
                line = stream.readline()
                if not line:
                    return
                verb = line[:4].upper()
                if verb == b"EHLO":
                    conn.sendall(b"250-localhost\r\n250-PIPELINING\r\n" +
                                 (b"" if tls else b"250-STARTTLS\r\n") + b"250 8BITMIME\r\n")
                elif verb == b"STAR":
                    conn.sendall(b"220 go ahead\r\n")
                    try:
                        conn = self.context.wrap_socket(conn, server_side=True)
                    except (ssl.SSLError, OSError):
                        return
                    stream = conn.makefile("rb")
                    tls = True
                elif verb == b"RCPT":
                    rcpt = line[8:].strip().strip(b"<>").decode()
                    conn.sendall(b"250 ok\r\n")
                elif verb == b"DATA":
                    conn.sendall(b"354 go on\r\n")
                    data = b""
                    while True:
                        part = stream.readline()
                        if part in (b".\r\n", b""):
                            break
                        data += part[1:] if part.startswith(b"..") else part
                    with self.lock:
                        self.messages.append((tls, rcpt, data))
                    conn.sendall(b"250 queued\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except (OSError, ssl.SSLError):
            return
        finally:
            conn.close()

    def received(self):
        with self.lock:
            return list(self.messages)

    def close(self):
        self.listener.close()
