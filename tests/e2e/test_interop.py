"""Interoperability with real peers nobody here wrote: swaks, Python's smtplib, curl's SMTP
client, and a private Postfix instance relaying into the service. Each test hands a peer
exact bytes and compares them with what the service stored, byte for byte (see peers.py)."""
import email.message
import email.policy
import os
import shutil
import smtplib
import ssl
import tempfile
import unittest
import uuid

from kova_service import KovaService
from peers import (PostfixRelay, as_stored, curl_smtp, make_certificate, require_extensions, stored_by_header,
                   swaks, wait_stored, without_postfix_trace)

USER, PASSWORD = "sender", "s3cret pass"
DATE = b"Date: Thu, 3 Dec 2026 10:00:00 +0900\r\n"
UTF8_RECIPIENT = "jörg@exämple.org"
UTF8_SENDER = "zoë@exämple.org"


def new_id():
    return uuid.uuid4().hex


def message(test_id, body=b"first line\r\n.a line that begins with a dot\r\nlast line\r\n", headers=b""):
    """A whole message naming its test identifier, with the Date and Message-ID fields a
    relay would otherwise add."""
    return (DATE + b"From: shop@example.com\r\nTo: list@example.com\r\n"
            b"Message-ID: <" + test_id.encode() + b"@interop.example>\r\n"
            b"Subject: interop " + test_id.encode() + b"\r\nX-Test-Id: " + test_id.encode() + b"\r\n"
            + headers + b"\r\n" + body)


EIGHT_BIT_HEADERS = b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
EIGHT_BIT_BODY = ("Grüße aus Zürich, ½ € – ≠ ✓\r\n.Zeile mit Punkt\r\n" + "ÄÖÜ äöü ß " * 20 + "\r\n").encode()


def utf8_message(test_id):
    """An internationalised message: UTF-8 in the address header fields and the subject
    (no encoded words), and an 8-bit body."""
    return (DATE + ("From: Zoë <%s>\r\nTo: Jörg <%s>\r\n" % (UTF8_SENDER, UTF8_RECIPIENT)).encode()
            + b"Message-ID: <" + test_id.encode() + b"@interop.example>\r\n"
            + "Subject: Grüße für Jörg\r\n".encode() + b"X-Test-Id: " + test_id.encode() + b"\r\n"
            + EIGHT_BIT_HEADERS + b"\r\n" + EIGHT_BIT_BODY)


class RecordingSMTP(smtplib.SMTP):
    """smtplib's client, keeping the message bytes it hands to DATA (before dot-stuffing)."""

    def data(self, msg):
        self.sent_data = msg
        return super().data(msg)


class PeerTestCase(unittest.TestCase):
    """A service with an AUTH LOGIN account and no certificate, and a folder for files."""
    service_file_settings = {}

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kova-interop-")
        try:
            cls.prepare_files()
            cls.svc = KovaService(smtp_settings={"AuthLoginId": USER, "AuthLoginPwd": PASSWORD},
                                  file_settings=cls.file_settings()).start()
        except BaseException:
            shutil.rmtree(cls.folder, ignore_errors=True)
            raise

    @classmethod
    def prepare_files(cls):
        pass

    @classmethod
    def file_settings(cls):
        return {}

    @classmethod
    def tearDownClass(cls):
        try:
            cls.svc.cleanup()
        finally:
            shutil.rmtree(cls.folder, ignore_errors=True)

    def write_file(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assert_stored(self, test_id, expected, recipients, sender=None, strip=None, timeout=60, why=lambda: "",
                      stored=None):
        """Every recipient's queue row holds exactly expected (after strip, when given);
        stored: what wait_stored found, else it is waited for here."""
        if stored is None:
            stored = wait_stored(self.svc, "X-Test-Id", [test_id], count=len(recipients), timeout=timeout)
        found = stored.get(test_id, [])
        self.assertEqual(sorted(r.recipient for r, _ in found), sorted(recipients), why())
        for row, data in found:
            if sender is not None:
                self.assertEqual(row.sender, sender)
            if strip:
                stripped = strip(data)
                self.assertIsNotNone(stripped, "not what the peer adds in front: %r\n%s" % (data[:300], why()))
                data = stripped
            self.assertEqual(data, expected, why())


class Swaks(PeerTestCase):
    """swaks ends DATA with CR LF . CR LF after what it is given, even after a line end of
    the data's own, which then gains an empty line: the messages here end without one."""

    def test_plain_message_from_a_file(self):
        test_id = new_id()
        sent = message(test_id, body=b"first\r\n..two dots\r\n.\r\nno line end at the end")
        status, out = swaks(self.svc.port, "--from", "shop@example.com", "--to", "b@example.com",
                            "--data", "@" + self.write_file("plain.eml", sent))
        self.assertEqual(status, 0, out)
        self.assert_stored(test_id, as_stored(sent), ["b@example.com"], sender="shop@example.com")

    def test_auth_login(self):
        test_id = new_id()
        sent = message(test_id, body=b"authenticated")
        status, out = swaks(self.svc.port, "--from", "shop@example.com", "--to", "b@example.com",
                            "--auth", "LOGIN", "--auth-user", USER, "--auth-password", PASSWORD,
                            "--data", "@" + self.write_file("auth.eml", sent))
        self.assertEqual(status, 0, out)
        self.assertIn("<-  235 ", out)
        self.assert_stored(test_id, as_stored(sent), ["b@example.com"])

    def test_auth_login_with_a_wrong_password_is_refused(self):
        status, out = swaks(self.svc.port, "--from", "shop@example.com", "--to", "b@example.com",
                            "--auth", "LOGIN", "--auth-user", USER, "--auth-password", "wrong",
                            "--quit-after", "AUTH")
        self.assertNotEqual(status, 0, out)
        self.assertRegex(out, r"<\*\* +535 ")

    def test_pipelined_envelope_of_three_recipients(self):
        require_extensions(self, self.svc.port, "PIPELINING")
        test_id = new_id()
        sent = message(test_id, body=b"pipelined")
        recipients = ["p1@example.com", "p2@example.com", "p3@example.org"]
        status, out = swaks(self.svc.port, "--pipeline", "--from", "shop@example.com", "--to", ",".join(recipients),
                            "--data", "@" + self.write_file("pipelined.eml", sent))
        self.assertEqual(status, 0, out)
        # swaks pipelines only what the service offers it: the envelope went in one group,
        # every command before any reply.
        self.assertRegex(out, r" -> MAIL FROM:<shop@example.com>\n -> RCPT TO:<p1@example.com>\n"
                              r" -> RCPT TO:<p2@example.com>\n -> RCPT TO:<p3@example.org>\n -> DATA\n<-  250 ")
        self.assert_stored(test_id, as_stored(sent), recipients)

    def test_eight_bit_body_from_a_file(self):
        test_id = new_id()
        body = EIGHT_BIT_BODY + b"\xff\xfe raw bytes that are no UTF-8 \x80\x81\r\nend"
        head = message(test_id, body=b"", headers=EIGHT_BIT_HEADERS)
        # The header comes from swaks's DATA template, the body from the file, as given.
        template = head.decode().replace("\r\n", "\n") + "%BODY%"
        status, out = swaks(self.svc.port, "--from", "shop@example.com", "--to", "b@example.com",
                            "--data", template, "--body", "@" + self.write_file("body.txt", body))
        self.assertEqual(status, 0, out)
        self.assert_stored(test_id, as_stored(head + body), ["b@example.com"])

    def test_utf8_envelope_without_smtputf8_is_refused(self):
        # swaks has no way to ask for SMTPUTF8: its UTF-8 recipient must be refused at
        # RCPT, never taken and failed later at the smart host.
        require_extensions(self, self.svc.port, "SMTPUTF8")
        test_id = new_id()
        status, out = swaks(self.svc.port, "--from", "shop@example.com", "--to", UTF8_RECIPIENT,
                            "--data", "@" + self.write_file("utf8.eml", message(test_id)))
        self.assertNotEqual(status, 0, out)
        self.assertRegex(out, r"<\*\* +(553|501) ", out)
        self.assertNotIn(test_id, stored_by_header(self.svc, "X-Test-Id"))


class Smtplib(PeerTestCase):
    def test_login_and_send_message(self):
        test_id = new_id()
        msg = email.message.EmailMessage()
        msg["Date"] = DATE[6:-2].decode()
        msg["From"] = "Shop <shop@example.com>"
        msg["To"] = "b@example.com, c@example.com"
        msg["Message-ID"] = "<%s@interop.example>" % test_id
        msg["Subject"] = "a message object, " + "folded " * 15
        msg["X-Test-Id"] = test_id
        msg.set_content("first line\n.a dotted line\nlast line\n")
        with RecordingSMTP("127.0.0.1", self.svc.port, timeout=30) as s:
            s.ehlo("interop.example")
            s.login(USER, PASSWORD)
            self.assertEqual(s.send_message(msg), {})
            sent = s.sent_data
        self.assert_stored(test_id, sent, ["b@example.com", "c@example.com"], sender="shop@example.com")

    def test_sendmail_with_smtputf8_and_8bitmime(self):
        require_extensions(self, self.svc.port, "SMTPUTF8", "8BITMIME")
        test_id = new_id()
        sent = utf8_message(test_id)
        with smtplib.SMTP("127.0.0.1", self.svc.port, timeout=30) as s:
            refused = s.sendmail(UTF8_SENDER, [UTF8_RECIPIENT, "b@example.com"], sent,
                                 mail_options=["SMTPUTF8", "BODY=8BITMIME"])
            self.assertEqual(refused, {})
        self.assert_stored(test_id, sent, [UTF8_RECIPIENT, "b@example.com"], sender=UTF8_SENDER)

    def test_send_message_with_utf8_addresses_asks_for_smtputf8_itself(self):
        require_extensions(self, self.svc.port, "SMTPUTF8")
        test_id = new_id()
        msg = email.message.EmailMessage(policy=email.policy.SMTPUTF8)
        msg["Date"] = DATE[6:-2].decode()
        msg["From"] = "Zoë <%s>" % UTF8_SENDER
        msg["To"] = UTF8_RECIPIENT
        msg["Message-ID"] = "<%s@interop.example>" % test_id
        msg["Subject"] = "Grüße"
        msg["X-Test-Id"] = test_id
        msg.set_content("Grüße aus Zürich\n", cte="8bit")
        with RecordingSMTP("127.0.0.1", self.svc.port, timeout=30) as s:
            self.assertEqual(s.send_message(msg), {})
            sent = s.sent_data
        self.assert_stored(test_id, sent, [UTF8_RECIPIENT], sender=UTF8_SENDER)

    def test_size_over_the_limit_is_refused_at_mail(self):
        require_extensions(self, self.svc.port, "SIZE")
        with smtplib.SMTP("127.0.0.1", self.svc.port, timeout=30) as s:
            s.ehlo("interop.example")
            limit = int(s.esmtp_features["size"] or 0)
            self.assertGreater(limit, 0, "SIZE is offered without its limit")
            code, _ = s.mail("shop@example.com", ["SIZE=%d" % (limit + 1)])
            self.assertEqual(code, 552)
            code, _ = s.mail("shop@example.com", ["SIZE=%d" % limit])
            self.assertEqual(code, 250)


class Curl(PeerTestCase):
    def test_upload_file(self):
        test_id = new_id()
        sent = message(test_id, body=b".dot first\r\n" + EIGHT_BIT_BODY + b"no line end")
        status, out = curl_smtp(self.svc.port, "--mail-from", "shop@example.com", "--mail-rcpt", "b@example.com",
                                "--mail-rcpt", "c@example.com", "--upload-file", self.write_file("curl.eml", sent))
        self.assertEqual(status, 0, out)
        self.assert_stored(test_id, as_stored(sent), ["b@example.com", "c@example.com"], sender="shop@example.com")

    def test_upload_file_after_auth_login(self):
        test_id = new_id()
        sent = message(test_id)
        status, out = curl_smtp(self.svc.port, "--user", "%s:%s" % (USER, PASSWORD), "--login-options", "AUTH=LOGIN",
                                "--mail-from", "shop@example.com", "--mail-rcpt", "b@example.com",
                                "--upload-file", self.write_file("curl-auth.eml", sent))
        self.assertEqual(status, 0, out)
        self.assertIn("< 235 ", out)
        self.assert_stored(test_id, sent, ["b@example.com"])

    def test_utf8_addresses_with_smtputf8_and_size(self):
        # curl asks for SMTPUTF8 and names the SIZE itself when both are offered; it
        # writes the domains as A-labels and keeps the UTF-8 local parts.
        require_extensions(self, self.svc.port, "SMTPUTF8", "SIZE")
        test_id = new_id()
        sent = utf8_message(test_id)
        status, out = curl_smtp(self.svc.port, "--mail-from", UTF8_SENDER, "--mail-rcpt", UTF8_RECIPIENT,
                                "--upload-file", self.write_file("curl-utf8.eml", sent))
        self.assertEqual(status, 0, out)
        self.assertRegex(out, r"> MAIL FROM:<zoë@xn--exmple-cua\.org> SIZE=%d SMTPUTF8" % len(sent))
        self.assert_stored(test_id, sent, ["jörg@xn--exmple-cua.org"], sender="zoë@xn--exmple-cua.org")


class TlsPeers(PeerTestCase):
    """A service with a certificate: STARTTLS offered, AUTH only after it."""

    @classmethod
    def prepare_files(cls):
        cls.cert, cls.key = make_certificate(cls.folder)

    @classmethod
    def file_settings(cls):
        return {"TLS Certificate File": cls.cert, "TLS Key File": cls.key}

    def setUp(self):
        require_extensions(self, self.svc.port, "STARTTLS")

    def test_swaks_tls_and_auth_login(self):
        test_id = new_id()
        sent = message(test_id, body=EIGHT_BIT_BODY + b"over TLS", headers=EIGHT_BIT_HEADERS)
        status, out = swaks(self.svc.port, "-tls", "--from", "shop@example.com", "--to", "b@example.com",
                            "--auth", "LOGIN", "--auth-user", USER, "--auth-password", PASSWORD,
                            "--data", "@" + self.write_file("tls.eml", sent))
        self.assertEqual(status, 0, out)
        self.assertIn("TLS started", out)
        self.assertIn("<~  235 ", out)  # swaks marks the lines it read over TLS with ~
        self.assert_stored(test_id, as_stored(sent), ["b@example.com"])

    def test_smtplib_starttls_login_send_message(self):
        test_id = new_id()
        msg = email.message.EmailMessage()
        msg["Date"] = DATE[6:-2].decode()
        msg["From"] = "shop@example.com"
        msg["To"] = "b@example.com"
        msg["Message-ID"] = "<%s@interop.example>" % test_id
        msg["Subject"] = "over TLS"
        msg["X-Test-Id"] = test_id
        msg.set_content("sent after STARTTLS\n")
        context = ssl.create_default_context(cafile=self.cert)
        with RecordingSMTP("127.0.0.1", self.svc.port, timeout=30) as s:
            s.ehlo("interop.example")
            self.assertNotIn("auth", s.esmtp_features, "AUTH offered before TLS")
            s.starttls(context=context)
            s.ehlo("interop.example")
            self.assertNotIn("starttls", s.esmtp_features, "STARTTLS offered again inside TLS")
            self.assertIsNotNone(s.sock.version())
            s.login(USER, PASSWORD)
            self.assertEqual(s.send_message(msg), {})
            sent = s.sent_data
        self.assert_stored(test_id, sent, ["b@example.com"])

    def test_curl_requires_tls(self):
        test_id = new_id()
        sent = message(test_id)
        status, out = curl_smtp(self.svc.port, "--ssl-reqd", "--cacert", self.cert,
                                "--user", "%s:%s" % (USER, PASSWORD), "--login-options", "AUTH=LOGIN",
                                "--mail-from", "shop@example.com", "--mail-rcpt", "b@example.com",
                                "--upload-file", self.write_file("curl-tls.eml", sent))
        self.assertEqual(status, 0, out)
        self.assertIn("> STARTTLS", out)
        self.assert_stored(test_id, sent, ["b@example.com"])


class PostfixFixture(PeerTestCase):
    """Postfix takes the mail from smtplib and relays it to the service; the stored message is
    the one given to Postfix with Postfix's Received: field in front, nothing else."""
    tls = False

    @classmethod
    def prepare_files(cls):
        if cls.tls:
            cls.cert, cls.key = make_certificate(cls.folder)

    @classmethod
    def file_settings(cls):
        return {"TLS Certificate File": cls.cert, "TLS Key File": cls.key} if cls.tls else {}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.postfix = PostfixRelay(cls.svc.port, tls_ca=cls.cert if cls.tls else None)
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.postfix.cleanup()
        finally:
            super().tearDownClass()

    def why(self):
        """Postfix's queue and the end of its log, for a failure message."""
        return "\nPostfix queue:\n%s\nPostfix log:\n%s" % (self.postfix.queue_listing(),
                                                           "\n".join(self.postfix.log_text().splitlines()[-40:]))

    def relay(self, sender, recipients, sent, mail_options=()):
        with smtplib.SMTP("127.0.0.1", self.postfix.port, timeout=60) as s:
            self.assertEqual(s.sendmail(sender, recipients, sent, mail_options=list(mail_options)), {})

    def assert_relayed(self, test_id, sent, recipients, sender, stored=None):
        """Postfix has passed the message on, bounced nothing, and the service stored it."""
        self.assertTrue(self.postfix.wait_until_delivered(timeout=120), "Postfix still holds mail" + self.why())
        bounced = [line for line in self.postfix.log_text().splitlines() if "status=bounced" in line]
        self.assertEqual(bounced, [], self.why())
        self.assert_stored(test_id, sent, recipients, sender=sender, strip=without_postfix_trace, why=self.why,
                           stored=stored)


class PostfixRelaying(PostfixFixture):
    def test_plain_message(self):
        test_id = new_id()
        sent = message(test_id)
        self.relay("shop@example.com", ["b@example.com", "c@example.org"], sent)
        self.assert_relayed(test_id, sent, ["b@example.com", "c@example.org"], "shop@example.com")

    def test_eight_bit_mime_is_not_converted(self):
        # Postfix turns 8-bit MIME into quoted-printable for a next hop that does not
        # offer 8BITMIME: the stored body must be the 8-bit one.
        require_extensions(self, self.svc.port, "8BITMIME")
        test_id = new_id()
        sent = message(test_id, body=EIGHT_BIT_BODY, headers=EIGHT_BIT_HEADERS)
        self.relay("shop@example.com", ["b@example.com"], sent, mail_options=["BODY=8BITMIME"])
        self.assert_relayed(test_id, sent, ["b@example.com"], "shop@example.com")

    def test_smtputf8_mail_is_relayed_without_a_bounce(self):
        # Postfix bounces it ("SMTPUTF8 is required, but was not offered") when the
        # next hop does not offer SMTPUTF8.
        require_extensions(self, self.svc.port, "SMTPUTF8")
        test_id = new_id()
        sent = utf8_message(test_id)
        self.relay(UTF8_SENDER, [UTF8_RECIPIENT], sent, mail_options=["SMTPUTF8", "BODY=8BITMIME"])
        self.assert_relayed(test_id, sent, [UTF8_RECIPIENT], UTF8_SENDER)

    def test_burst_of_100_messages(self):
        test_ids = [new_id() for _ in range(100)]
        sent = {t: message(t, body=b"message %d of the burst\r\n" % i) for i, t in enumerate(test_ids)}
        with smtplib.SMTP("127.0.0.1", self.postfix.port, timeout=60) as s:
            for t in test_ids:
                self.assertEqual(s.sendmail("shop@example.com", ["burst@example.com"], sent[t]), {})
        stored = wait_stored(self.svc, "X-Test-Id", test_ids, timeout=300)
        for t in test_ids:
            self.assert_relayed(t, sent[t], ["burst@example.com"], "shop@example.com", stored=stored)
        self.assertEqual(len([r for r in self.svc.queue_rows() if r.recipient == "burst@example.com"]), 100)


class PostfixRelayingOverTls(PostfixFixture):
    """smtp_tls_security_level = encrypt: nothing leaves Postfix unless the service's
    STARTTLS works."""
    tls = True

    def setUp(self):
        require_extensions(self, self.svc.port, "STARTTLS")

    def test_tls_required_delivers(self):
        test_id = new_id()
        sent = message(test_id)
        self.relay("shop@example.com", ["b@example.com", "c@example.org"], sent)
        self.assert_relayed(test_id, sent, ["b@example.com", "c@example.org"], "shop@example.com")
        self.assertRegex(self.postfix.log_text(), r"TLS connection established to 127\.0\.0\.1\[127\.0\.0\.1\]:%d"
                         % self.svc.port)


if __name__ == "__main__":
    unittest.main()
