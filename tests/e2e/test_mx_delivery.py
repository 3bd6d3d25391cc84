"""Direct delivery to MX hosts end to end: the real service and sender (Delivery=mx), the
tests' DNS server answering for .test domains, and receiving hosts on 127.0.0.2, 127.0.0.3,
... all on the one "MX Port": smtp-sink, and MxReceiver below where a test counts sessions,
concurrency and start times, answers 421, offers STARTTLS or SMTPUTF8."""
import os
import smtplib
import socket
import ssl
import threading
import time
import unittest

import test_sender
from dns_zone import DnsZone, skip_without_dnslib
from kova_service import free_port, wait_for
from peers import PostfixRelay
from smtp_sink import SmtpSink
from tls_smtp_server import make_certificate


class MxReceiver:
    """An MX host on address:port that takes every message. greeting: the code it greets
    with (settable while it runs); extensions: what EHLO announces; certificate: (cert, key)
    to offer STARTTLS; data_delay: seconds before it answers the end of a message.
    sessions() holds one record per session: [tls, messages]; starts() the time each
    message's MAIL came; max_concurrent the most sessions open at once."""

    def __init__(self, address, port, extensions=("PIPELINING", "8BITMIME"), certificate=None,
                 greeting=220, data_delay=0):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(64)
        self.extensions = list(extensions)
        self.context = None
        if certificate:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(*certificate)
        self.greeting = greeting
        self.data_delay = data_delay
        self.lock = threading.Lock()
        self.session_records = []
        self.mail_times = []
        self.messages = []  # (recipient, data, MAIL line, tls)
        self.open_now = 0
        self.max_concurrent = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _ehlo(self, tls):
        lines = [b"mx-receiver"] + [e.encode() for e in self.extensions]
        if self.context and not tls:
            lines.append(b"STARTTLS")
        return b"".join(b"250%s%s\r\n" % (b" " if i == len(lines) - 1 else b"-", text)
                        for i, text in enumerate(lines))

    def _serve(self, conn):
        record = [False, 0]
        open_session = [True]
        with self.lock:
            self.session_records.append(record)
            self.open_now += 1
            self.max_concurrent = max(self.max_concurrent, self.open_now)

        def session_over():
            # Counted before 221 goes out: once the client has read it, it may open the next
            # session before this thread runs again.
            with self.lock:
                if open_session[0]:
                    open_session[0] = False
                    self.open_now -= 1
        conn.settimeout(60)
        try:
            if self.greeting != 220:
                conn.sendall(b"%d 4.3.2 mx-receiver busy, come back later\r\n" % self.greeting)
                return
            conn.sendall(b"220 mx-receiver ESMTP\r\n")
            stream = conn.makefile("rb")
            recipients, mail = [], None
            while True:
                line = stream.readline()
                if not line:
                    return
                verb = line[:4].upper()
                if verb in (b"EHLO", b"HELO"):
                    conn.sendall(self._ehlo(record[0]))
                elif verb == b"STAR" and self.context and not record[0]:
                    conn.sendall(b"220 go ahead\r\n")
                    conn = self.context.wrap_socket(conn, server_side=True)
                    stream = conn.makefile("rb")
                    record[0] = True
                elif verb == b"MAIL":
                    recipients, mail = [], line
                    with self.lock:
                        self.mail_times.append(time.monotonic())
                    conn.sendall(b"250 ok\r\n")
                elif verb == b"RCPT":
                    recipients.append(line[8:].strip().strip(b"<>").decode("utf-8"))
                    conn.sendall(b"250 ok\r\n")
                elif verb == b"DATA":
                    conn.sendall(b"354 go on\r\n")
                    data = b""
                    while True:
                        part = stream.readline()
                        if part == b"":
                            return
                        if part == b".\r\n" and (not data or data.endswith(b"\r\n")):
                            break
                        data += part[1:] if part.startswith(b".") else part
                    if self.data_delay:
                        time.sleep(self.data_delay)
                    with self.lock:
                        record[1] += 1
                        self.messages.extend((r, data, mail, record[0]) for r in recipients)
                    conn.sendall(b"250 queued\r\n")
                elif verb == b"QUIT":
                    session_over()
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except (OSError, ssl.SSLError):
            return
        finally:
            session_over()
            conn.close()

    def sessions(self):
        with self.lock:
            return [list(r) for r in self.session_records]

    def received(self):
        with self.lock:
            return list(self.messages)

    def starts(self):
        with self.lock:
            return list(self.mail_times)

    def cleanup(self):
        self.listener.close()


def mx_zone(domains):
    """domains: {domain: [(preference, address or None for a host nobody runs), ...]} with
    a host name per address; other entries (behaviours, A records) are passed as they are."""
    zone = {}
    for domain, entry in domains.items():
        if isinstance(entry, dict):
            zone[domain] = entry
            continue
        records = []
        for i, (preference, address) in enumerate(entry):
            host = "mx%d.%s" % (i + 1, domain)
            records.append([preference, host])
            zone[host] = {"a": [address]}
        zone[domain] = {"mx": records}
    return zone


class MxFixture(test_sender.SenderFixture):
    def setUp(self):
        skip_without_dnslib(self)
        self.mx_port = free_port()

    def sink_at(self, address):
        """smtp-sink on address and the MX port; it announces no SMTPUTF8."""
        sink = SmtpSink(port=self.mx_port, address=address)
        self.addCleanup(sink.cleanup)
        return sink

    def recipients(self, sink):
        return sorted(r for r, _ in sink.messages())

    def receiver(self, address, **options):
        r = MxReceiver(address, self.mx_port, **options)
        self.addCleanup(r.cleanup)
        return r

    def start_mx_service(self, zone, **settings):
        dns = DnsZone(self, zone)
        file_settings = {"Sender Program": os.path.join(test_sender.BIN_DIR, "veduvudaz"),
                         "Delivery": "mx", "DNS Server": dns.server, "MX Port": str(self.mx_port),
                         "Sender Retry Seconds": "1", "Sender Max Retry Seconds": "2",
                         "Sender Timeout": "20"}
        file_settings.update(settings)
        svc = test_sender.KovaService(file_settings=file_settings)
        self.addCleanup(svc.cleanup)
        cid = test_sender.new_campaign_id()
        cno = svc.add_campaign(cid, 2, "mx test")
        svc.start()
        return svc, cid, cno

    def submit_to(self, svc, cid, recipients, utf8=False):
        sent = {}
        with smtplib.SMTP("127.0.0.1", svc.port, timeout=30) as s:
            s.ehlo()
            options = ["SMTPUTF8"] if utf8 else []
            for n, to in enumerate(recipients):
                sent[to] = (test_sender.DATE + "From: shop@example.com\r\nTo: %s\r\n" % to +
                            "X-KOVA-Campaign: %s\r\nSubject: offer %d\r\n\r\nmessage %d\r\n" % (cid, n, n)
                            ).encode("utf-8")
                s.sendmail("shop@example.com", [to], sent[to], mail_options=options)
        return sent

    def log_rows(self, svc, cno):
        return {row[2]: row for row in self.send_log(svc, cno)}

    def wait_rows(self, svc, cno, recipients, timeout=60):
        done = wait_for(lambda: set(recipients) <= set(self.log_rows(svc, cno)), timeout=timeout, interval=0.3)
        self.assertTrue(done, "send log: %s\nsender log:\n%s" % (self.log_rows(svc, cno), self.sender_log(svc)[-3000:]))
        return self.log_rows(svc, cno)


class Routing(MxFixture):
    def test_preference_fallback_implicit_mx_and_dns_failures(self):
        first = self.sink_at("127.0.0.3")   # preference 10 of order.test
        second = self.sink_at("127.0.0.4")  # preference 20 of order.test
        backup = self.sink_at("127.0.0.5")  # refused.test's second host
        plain = self.sink_at("127.0.0.6")   # plain.test's own address
        zone = mx_zone({
            # Listed in the zone against their preference.
            "order.test": [(20, "127.0.0.4"), (10, "127.0.0.3")],
            # Nothing listens on 127.0.0.2.
            "refused.test": [(10, "127.0.0.2"), (20, "127.0.0.5")],
            "plain.test": {"a": ["127.0.0.6"]},
            "nomail.test": {"behaviour": "nullmx"},
            "broken.test": {"behaviour": "servfail"},
        })
        svc, cid, cno = self.start_mx_service(zone)
        delivered = ["a@order.test", "b@order.test", "c@refused.test", "d@plain.test"]
        failed = ["e@nomail.test", "f@gone.test"]
        self.submit_to(svc, cid, delivered + failed + ["g@broken.test"])
        rows = self.wait_rows(svc, cno, delivered + failed)
        for to in delivered:
            self.assertEqual(rows[to][3], "250", rows[to])
        self.assertEqual(rows["e@nomail.test"][3], "556", rows["e@nomail.test"])
        self.assertIn("null MX", rows["e@nomail.test"][4])
        self.assertEqual(rows["f@gone.test"][3], "550", rows["f@gone.test"])
        self.assertIn("no such domain", rows["f@gone.test"][4])
        self.assertTrue(wait_for(lambda: len(self.recipients(first)) == 2 and self.recipients(backup) and
                                 self.recipients(plain), timeout=30, interval=0.2))
        self.assertEqual(self.recipients(first), ["a@order.test", "b@order.test"])
        self.assertEqual(self.recipients(second), [])
        self.assertEqual(self.recipients(backup), ["c@refused.test"])
        self.assertEqual(self.recipients(plain), ["d@plain.test"])
        # SERVFAIL is temporary: the row stays queued, to be tried again.
        self.assertTrue(wait_for(lambda: any(int(r.flag) >= 1 for r in self.queue_of(svc, cno)),
                                 timeout=30, interval=0.3))
        self.assertEqual([r.recipient for r in self.queue_of(svc, cno)], ["g@broken.test"])
        self.assertNotIn("g@broken.test", self.log_rows(svc, cno))
        self.assertIn(",Try again later <g@broken.test> (attempt 1) [dns]: 451 4.4.3 broken.test: DNS lookup failed",
                      self.sender_log(svc))
        # The host nobody runs was tried, and the sender said so.
        self.assertIn("No session with mx1.refused.test[127.0.0.2] for refused.test", self.sender_log(svc))


class Shaping(MxFixture):
    def test_a_destination_that_says_421_is_suspended_while_others_flow(self):
        busy = self.receiver("127.0.0.7", greeting=421)
        calm = self.receiver("127.0.0.8")
        # The calm destination's mail takes a few seconds (its rate), so that the sender is
        # still at work when the busy destination's rows are due again after its backoff.
        policy = os.path.join(self.make_folder(), "mx-policy")
        with open(policy, "w") as f:
            f.write("calm.test rate=4\n")
        zone = mx_zone({"busy.test": [(10, "127.0.0.7")], "calm.test": [(10, "127.0.0.8")]})
        svc, cid, cno = self.start_mx_service(zone, **{"Sender Connections": "4",
                                                       "MX Backoff Seconds": "2",
                                                       "MX Policy File": policy})
        busy_to = ["b%d@busy.test" % n for n in range(10)]
        calm_to = ["c%d@calm.test" % n for n in range(20)]
        self.submit_to(svc, cid, busy_to + calm_to)
        # Every busy row was tried and put back; only the first ones ever connected, and
        # the calm destination kept receiving meanwhile.
        self.assertTrue(wait_for(lambda: all("<%s> (attempt 1)" % to in self.sender_log(svc)
                                                 for to in busy_to), timeout=60, interval=0.1))
        sessions_while_busy = len(busy.sessions())
        busy.greeting = 220
        log = self.sender_log(svc)
        self.assertIn("destination mx1.busy.test suspended until ", log)
        self.assertIn("Destination mx1.busy.test suspended for 2 s: no host took a session", log)
        self.assertLessEqual(sessions_while_busy, 4)
        self.assertLess(sessions_while_busy, log.count("@busy.test> (attempt"))
        self.assertEqual(busy.received(), [])
        # Once its backoff is over the destination is tried again, and takes the mail.
        rows = self.wait_rows(svc, cno, busy_to + calm_to, timeout=120)
        self.assertEqual({row[3] for row in rows.values()}, {"250"})
        self.assertEqual(sorted(r for r, _, _, _ in busy.received()), sorted(busy_to))
        self.assertEqual(len(calm.received()), 20)

    def test_connections_messages_per_connection_and_rate_per_destination(self):
        limited = self.receiver("127.0.0.9", data_delay=0.1)
        paced = self.receiver("127.0.0.10")
        policy = os.path.join(self.make_folder(), "mx-policy")
        with open(policy, "w") as f:
            f.write("# a slow provider and every domain it hosts\n.paced.test rate=5\n")
        zone = mx_zone({"limited.test": [(10, "127.0.0.9")], "paced.test": [(10, "127.0.0.10")],
                        "other.test": {"mx": [[10, "mx1.paced.test"]]}})
        svc, cid, cno = self.start_mx_service(zone, **{"Sender Connections": "6",
                                                       "MX Connections Per Destination": "2",
                                                       "MX Messages Per Connection": "5",
                                                       "MX Policy File": policy})
        limited_to = ["l%d@limited.test" % n for n in range(20)]
        paced_to = ["p%d@paced.test" % n for n in range(6)] + ["o%d@other.test" % n for n in range(6)]
        self.submit_to(svc, cid, limited_to + paced_to)
        rows = self.wait_rows(svc, cno, limited_to + paced_to, timeout=90)
        self.assertEqual({row[3] for row in rows.values()}, {"250"})
        # Counted where the mail arrives: never more than two sessions at once, none with
        # more than five messages, so at least four of them.
        self.assertLessEqual(limited.max_concurrent, 2)
        self.assertEqual(sum(m for _, m in limited.sessions()), 20)
        self.assertTrue(all(m <= 5 for _, m in limited.sessions()), limited.sessions())
        self.assertGreaterEqual(len(limited.sessions()), 4)
        # Both domains hosted under .paced.test share its five messages per second: in no
        # second did more than five start (one more for where a window's edges fall).
        starts = sorted(paced.starts())
        self.assertEqual(len(starts), 12)
        for i, t in enumerate(starts):
            self.assertLessEqual(sum(1 for u in starts[i:] if u - t < 1.0), 6, starts)


class Tls(MxFixture):
    def test_opportunistic_tls_is_used_and_logged_verify_policy_refuses_an_unverified_host(self):
        certificate = make_certificate(self.make_folder())
        secure = self.receiver("127.0.0.11", certificate=certificate)
        clear = self.receiver("127.0.0.12")
        policy = os.path.join(self.make_folder(), "mx-policy")
        with open(policy, "w") as f:
            f.write("strict.test tls=verify\nclear.test tls=off\n")
        zone = mx_zone({"secure.test": [(10, "127.0.0.11")], "clear.test": [(10, "127.0.0.11")],
                        "strict.test": [(10, "127.0.0.11")], "open.test": [(10, "127.0.0.12")]})
        svc, cid, cno = self.start_mx_service(zone, **{"MX Policy File": policy})
        self.submit_to(svc, cid, ["a@secure.test", "b@clear.test", "c@strict.test", "d@open.test"])
        rows = self.wait_rows(svc, cno, ["a@secure.test", "b@clear.test", "d@open.test"])
        self.assertEqual({to: rows[to][3] for to in rows}, {"a@secure.test": "250", "b@clear.test": "250",
                                                            "d@open.test": "250"})
        self.assertTrue(wait_for(lambda: len(secure.received()) == 2 and clear.received(), timeout=30))
        self.assertEqual(sorted((r, tls) for r, _, _, tls in secure.received()),
                         [("a@secure.test", True), ("b@clear.test", False)])
        self.assertEqual([(r, tls) for r, _, _, tls in clear.received()], [("d@open.test", False)])
        # The certificate (self-signed, for "localhost") is not one the host name verifies:
        # taken with "may", logged; refused with "verify", and the row waits.
        self.assertTrue(wait_for(lambda: "<c@strict.test> (attempt 1)" in self.sender_log(svc), timeout=30))
        log = self.sender_log(svc)
        self.assertRegex(log, r"Session with mx1\.secure\.test\[127\.0\.0\.11\]:\d+ for mx1\.secure\.test: "
                              r"TLSv1\.[23] \S+, certificate not verified \([^)]+\), subject /CN=localhost")
        self.assertIn("Session with mx1.open.test[127.0.0.12]:%d for mx1.open.test: no STARTTLS offered"
                      % self.mx_port, log)
        self.assertIn("Session with mx1.clear.test[127.0.0.11]:%d for mx1.clear.test: TLS off by policy"
                      % self.mx_port, log)
        self.assertRegex(log, r"Try again later <c@strict\.test> \(attempt 1\) \[tls\]: no MX host of strict\.test "
                              r"took a session: mx1\.strict\.test\[127\.0\.0\.11\]: TLS handshake with mx1\.strict\.test")
        self.assertEqual([r.recipient for r in self.queue_of(svc, cno)], ["c@strict.test"])


class PostfixTls(MxFixture):
    def test_opportunistic_tls_with_postfix(self):
        certificate = make_certificate(self.make_folder())
        # A private Postfix as the MX host on 127.0.0.1 and the MX port; what it takes it
        # relays nowhere that listens, and keeps queued until the test removes it.
        postfix = PostfixRelay(free_port(), port=self.mx_port, server_tls=certificate)
        self.addCleanup(postfix.cleanup)
        zone = mx_zone({"postfix.test": [(10, "127.0.0.1")]})
        svc, cid, cno = self.start_mx_service(zone)
        self.submit_to(svc, cid, ["someone@postfix.test"])
        rows = self.wait_rows(svc, cno, ["someone@postfix.test"])
        self.assertEqual(rows["someone@postfix.test"][3], "250", rows)
        self.assertRegex(self.sender_log(svc),
                         r"Session with mx1\.postfix\.test\[127\.0\.0\.1\]:%d for mx1\.postfix\.test: "
                         r"TLSv1\.[23] \S+, certificate not verified \([^)]+\), subject /CN=localhost" % self.mx_port)
        self.assertTrue(wait_for(lambda: "TLS connection established from" in postfix.log_text(), timeout=30),
                        postfix.log_text()[-3000:])


class Utf8(MxFixture):
    UTF8_TO = "j\u00fcrgen@%s"

    def test_smtputf8_to_a_host_with_it_and_a_permanent_failure_at_one_without(self):
        offers = self.receiver("127.0.0.13", extensions=("PIPELINING", "8BITMIME", "SMTPUTF8"))
        lacks = self.sink_at("127.0.0.14")
        zone = mx_zone({"utf8.test": [(10, "127.0.0.13")], "ascii.test": [(10, "127.0.0.14")]})
        svc, cid, cno = self.start_mx_service(zone)
        with_it, without = self.UTF8_TO % "utf8.test", self.UTF8_TO % "ascii.test"
        sent = self.submit_to(svc, cid, [with_it, without, "plain@ascii.test"], utf8=True)
        rows = self.wait_rows(svc, cno, [with_it, without, "plain@ascii.test"])
        self.assertEqual(rows[with_it][3], "250")
        self.assertEqual(rows["plain@ascii.test"][3], "250")
        self.assertEqual(rows[without][3], "553", rows[without])
        self.assertTrue(rows[without][4].startswith("553 5.6.7 next hop does not offer SMTPUTF8"))
        self.assertTrue(wait_for(lambda: offers.received(), timeout=30))
        [(rcpt, data, mail, _)] = offers.received()
        self.assertEqual((rcpt, data), (with_it, sent[with_it]))
        self.assertIn(b" SMTPUTF8", mail)
        self.assertTrue(wait_for(lambda: self.recipients(lacks), timeout=30))
        self.assertEqual(self.recipients(lacks), ["plain@ascii.test"])


if __name__ == "__main__":
    unittest.main()
