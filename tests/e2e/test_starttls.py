"""STARTTLS on the receiver end to end: a real service with a certificate made here, and real
clients (Python's smtplib and ssl, swaks) over real sockets."""
import email
import os
import re
import shutil
import signal
import smtplib
import ssl
import subprocess
import tempfile
import unittest
import uuid

from kova_service import KovaService, RawClient, StartFailed, wait_for
from tls_smtp_server import make_certificate

LOGIN = {"AuthType": "2", "AuthLoginId": "sender", "AuthLoginPwd": "s3cret pass"}
OK = b"250 Requested mail action okay, completed\r\n"
ESTABLISHED = re.compile(r"\{[0-9a-fA-F-]{36}\},TLS established\((TLSv1\.[23]),([A-Za-z0-9_-]+)\)\.")


def client_context(cert):
    """Trusts exactly the service's certificate; the name is not checked (it is localhost)."""
    context = ssl.create_default_context(cafile=cert)
    context.check_hostname = False
    return context


def message(msgid, text=b"Hello under TLS.\r\n"):
    return (b"From: sender@example.com\r\nTo: b@example.com\r\nSubject: TLS\r\n"
            b"Date: Thu, 3 Dec 2026 10:00:00 +0900\r\n"
            b"X-KOVA-MsgID: " + msgid.encode() + b"\r\n\r\n" + text)


class RecordingSMTP(smtplib.SMTP):
    """Keeps the message bytes it was given for DATA, before it dot-stuffs them."""
    given = None

    def data(self, msg):
        self.given = msg
        return super().data(msg)


class TlsClient(RawClient):
    """A byte-exact client that turns to TLS in the middle of its dialogue: after handshake()
    every read and write goes through TLS, and nothing read in the clear is kept."""

    def handshake(self, context=None):
        context = context or ssl._create_unverified_context()
        self.sock = context.wrap_socket(self.sock, server_hostname="localhost")
        self.buf = b""


class CertificateFolder:
    """Certificates made with openssl in a folder of their own."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="kova-tls-")

    def make(self, name):
        folder = os.path.join(self.path, name)
        os.mkdir(folder)
        return make_certificate(folder)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class StarttlsWithCertificate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = CertificateFolder()
        try:
            cls.cert, cls.key = cls.certs.make("a")
            cls.svc = KovaService(smtp_settings=LOGIN, file_settings={
                "TLS Certificate File": cls.cert, "TLS Key File": cls.key}).start()
        except BaseException:
            cls.certs.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()
        cls.certs.cleanup()

    def wait_stored(self, msgid):
        rows = lambda: [r for r in self.svc.queue_rows() if r.msgid.lower() == msgid.lower()]
        found = wait_for(rows, timeout=60)
        self.assertEqual(len(found), 1, msgid)
        return self.svc.stored_message(found[0])

    def test_smtplib_starttls_login_and_send_message_stored_byte_for_byte(self):
        msgid = "{%s}" % uuid.uuid4()
        log_before = len(self.svc.activity_log())
        msg = email.message_from_bytes(message(msgid, b"First line.\r\n.A line with a leading dot\r\n"))
        with RecordingSMTP("127.0.0.1", self.svc.port, timeout=10) as s:
            s.ehlo("client.example")
            self.assertIn("starttls", s.esmtp_features)
            self.assertNotIn("auth", s.esmtp_features)  # not before TLS: TLS is required for it
            self.assertEqual(s.starttls(context=client_context(self.cert))[0], 220)
            s.ehlo("client.example")
            self.assertNotIn("starttls", s.esmtp_features)
            self.assertIn("auth", s.esmtp_features)
            s.login("sender", "s3cret pass")
            self.assertEqual(s.send_message(msg, "sender@example.com", ["b@example.com"]), {})
            given = s.given
        self.assertEqual(self.wait_stored(msgid), given if given.endswith(b"\r\n") else given + b"\r\n")
        new = self.svc.activity_log()[log_before:]
        established = ESTABLISHED.search(new)
        self.assertIsNotNone(established, new)

    def test_swaks_tls_with_auth_login(self):
        self.assertIsNotNone(shutil.which("swaks"), "swaks is not installed (scripts/install-deps.sh)")
        msgid = "{%s}" % uuid.uuid4()
        data = os.path.join(self.certs.path, "swaks-%s.eml" % uuid.uuid4().hex)
        with open(data, "wb") as f:
            # swaks ends the data with CR LF "." CR LF of its own: the last line's end is that.
            f.write(message(msgid)[:-2])
        out = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % self.svc.port, "--tls",
                              "--from", "sender@example.com", "--to", "b@example.com",
                              "--auth", "LOGIN", "--auth-user", "sender", "--auth-password", "s3cret pass",
                              "--data", "@" + data, "--timeout", "10"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("<-  220 Ready to start TLS", out.stdout)
        self.assertIn("<~  235", out.stdout)  # "~": under TLS
        self.assertEqual(self.wait_stored(msgid), message(msgid))

    def test_auth_before_tls_is_refused_with_530(self):
        c = RawClient(self.svc.port)
        try:
            c.read_reply()
            ehlo = c.cmd(b"EHLO client.example")
            self.assertIn(b"\r\n250-STARTTLS\r\n", ehlo)
            self.assertNotIn(b"AUTH", ehlo)
            self.assertEqual(c.cmd(b"AUTH LOGIN"), b"530 Must issue a STARTTLS command first\r\n")
            self.assertEqual(c.cmd(b"AUTH LOGIN c2VuZGVy"), b"530 Must issue a STARTTLS command first\r\n")
            self.assertEqual(c.cmd(b"MAIL FROM:<a@example.com>")[:4], b"530 ")
        finally:
            c.close()

    def test_commands_sent_with_starttls_are_dropped_not_run_under_tls(self):
        # Both the command and the injected line in one write, as in the known attack on
        # STARTTLS: the MAIL must not count as said under TLS.
        for injected in (b"MAIL FROM:<x@example.com>\r\n",
                         b"EHLO evil.example\r\nAUTH LOGIN c2VuZGVy\r\nczNjcmV0IHBhc3M=\r\n"
                         b"MAIL FROM:<x@example.com>\r\n"):
            with self.subTest(injected=injected):
                c = TlsClient(self.svc.port)
                try:
                    c.read_reply()
                    ehlo = c.cmd(b"EHLO client.example")
                    self.assertEqual(ehlo[:4], b"250-")
                    self.assertEqual(c.cmd(b"AUTH LOGIN")[:4], b"530 ")
                    c.send(b"STARTTLS\r\n" + injected)
                    self.assertIn(b"250-PIPELINING\r\n", ehlo)
                    self.assertEqual(c.read_reply(), b"220 Ready to start TLS\r\n")
                    self.assertEqual(c.buf, b"")
                    c.handshake()
                    # The first reply under TLS answers the first command under TLS.
                    self.assertEqual(c.cmd(b"RCPT TO:<b@example.com>"), b"503 Bad sequence of commands\r\n")
                    self.assertEqual(c.cmd(b"EHLO client.example")[:4], b"250-")
                    self.assertEqual(c.cmd(b"AUTH LOGIN c2VuZGVy"), b"334 UGFzc3dvcmQ6\r\n")
                    self.assertEqual(c.cmd(b"czNjcmV0IHBhc3M="), b"235 Authentication successful\r\n")
                    self.assertEqual(c.cmd(b"RCPT TO:<b@example.com>"), b"503 Bad sequence of commands\r\n")
                    self.assertEqual(c.cmd(b"QUIT"), b"221 Service closing transmission channel\r\n")
                finally:
                    c.close()

    def test_garbage_instead_of_a_handshake_closes_that_connection_only(self):
        log_before = len(self.svc.activity_log())
        c = RawClient(self.svc.port)
        try:
            c.read_reply()
            c.cmd(b"EHLO client.example")
            self.assertEqual(c.cmd(b"STARTTLS"), b"220 Ready to start TLS\r\n")
            c.send(b"this is no TLS record\r\n" * 8)
            self.assertTrue(c.closed_by_peer(timeout=20))
        finally:
            c.close()
        self.assertTrue(wait_for(lambda: "TLS handshake failed" in self.svc.activity_log()[log_before:]))
        with smtplib.SMTP("127.0.0.1", self.svc.port, timeout=10) as s:
            s.starttls(context=client_context(self.cert))
            s.login("sender", "s3cret pass")
            self.assertEqual(s.noop()[0], 250)

    def test_old_protocol_versions_are_refused(self):
        context = ssl._create_unverified_context()
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
        try:
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
        except ssl.SSLError:
            pass
        c = TlsClient(self.svc.port)
        try:
            c.read_reply()
            c.cmd(b"EHLO client.example")
            self.assertEqual(c.cmd(b"STARTTLS"), b"220 Ready to start TLS\r\n")
            with self.assertRaises((ssl.SSLError, OSError)):
                c.handshake(context)
        finally:
            c.close()


class CertificateReload(unittest.TestCase):
    def setUp(self):
        self.certs = CertificateFolder()
        self.addCleanup(self.certs.cleanup)
        self.cert, self.key = self.certs.make("in-use")
        self.svc = KovaService(smtp_settings=LOGIN, file_settings={
            "TLS Certificate File": self.cert, "TLS Key File": self.key})
        self.addCleanup(self.svc.cleanup)
        self.svc.start()

    def certificate_seen(self):
        with smtplib.SMTP("127.0.0.1", self.svc.port, timeout=10) as s:
            s.starttls(context=ssl._create_unverified_context())
            return s.sock.getpeercert(binary_form=True)

    @staticmethod
    def der(path):
        with open(path) as f:
            return ssl.PEM_cert_to_DER_cert(f.read())

    def replace_files(self, cert, key):
        shutil.copyfile(cert, self.cert)
        shutil.copyfile(key, self.key)

    def sighup_and_wait(self, line):
        before = len(self.svc.activity_log())
        self.svc.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: line in self.svc.activity_log()[before:]), self.svc.activity_log()[before:])

    def test_sighup_serves_new_connections_with_the_new_certificate(self):
        first = self.der(self.cert)
        self.assertEqual(self.certificate_seen(), first)
        # A session under the first certificate stays open across the reload.
        open_session = TlsClient(self.svc.port)
        self.addCleanup(open_session.close)
        open_session.read_reply()
        open_session.cmd(b"EHLO client.example")
        open_session.cmd(b"STARTTLS")
        open_session.handshake()

        new_cert, new_key = self.certs.make("renewed")
        self.replace_files(new_cert, new_key)
        self.sighup_and_wait("STARTTLS offered with the certificate %s (reloaded)" % self.cert)
        self.assertEqual(self.certificate_seen(), self.der(new_cert))
        self.assertNotEqual(self.der(new_cert), first)
        self.assertEqual(open_session.cmd(b"NOOP"), OK)

        # Files that cannot serve leave the certificate in use in place.
        with open(self.key, "w") as f:
            f.write("not a key\n")
        self.sighup_and_wait("TLS settings not reloaded, the certificate in use stays")
        self.assertEqual(self.certificate_seen(), self.der(new_cert))
        self.assertIsNone(self.svc.proc.poll())


class WithoutCertificate(unittest.TestCase):
    def test_starttls_is_neither_offered_nor_taken_and_auth_works_in_the_clear(self):
        svc = KovaService(smtp_settings=LOGIN).start()
        try:
            c = RawClient(svc.port)
            c.read_reply()
            ehlo = c.cmd(b"EHLO client.example")
            self.assertNotIn(b"STARTTLS", ehlo)
            self.assertIn(b"\r\n250-AUTH LOGIN\r\n", ehlo)
            self.assertEqual(c.cmd(b"STARTTLS"), b"454 TLS not available\r\n")
            self.assertEqual(c.cmd(b"AUTH LOGIN c2VuZGVy")[:4], b"334 ")
            c.close()
            self.assertIn("STARTTLS not offered: no certificate configured.", svc.activity_log())
        finally:
            svc.cleanup()

    def test_a_certificate_that_cannot_be_loaded_stops_the_start(self):
        certs = CertificateFolder()
        self.addCleanup(certs.cleanup)
        cert, _ = certs.make("a")
        svc = KovaService(file_settings={"TLS Certificate File": cert,
                                         "TLS Key File": os.path.join(certs.path, "missing.pem")})
        with self.assertRaises(StartFailed) as failed:
            svc.start(attempts=1)
        self.assertIn("STARTTLS cannot be offered: cannot load the TLS key file", failed.exception.log)
        self.assertIn("TLS Key File", str(failed.exception))


if __name__ == "__main__":
    unittest.main()
