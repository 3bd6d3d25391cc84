"""The sender program end to end: mail submitted over SMTP to the real service, the real
sender started by the service's launcher, and Postfix's smtp-sink as the smart host."""
import collections
import os
import shutil
import smtplib
import tempfile
import unittest
import uuid

from kova_service import BIN_DIR, KovaService, wait_for
from smtp_sink import RawSmtpSink, SmtpSink, as_dumped
from tls_smtp_server import TlsSmtpServer, make_certificate

DATE = "Date: Thu, 3 Dec 2026 10:00:00 +0900\r\n"


def new_campaign_id():
    # A campaign of its own per test: its stop semaphore is named after it.
    return "{%s}" % str(uuid.uuid4()).upper()


def message_for(campaign_id, n):
    return (DATE + "From: shop@example.com\r\nTo: r%d@example.com\r\n" % n +
            "X-KOVA-Campaign: %s\r\nSubject: offer %d\r\n\r\n" % (campaign_id, n) +
            ".a line that starts with a dot\r\nmessage %d\r\n" % n).encode()


class SenderFixture(unittest.TestCase):
    """A service whose smart host is a sink; the sink and the service end with the test."""

    def start_service(self, sink, campaigns=1, **settings):
        file_settings = {"Sender Program": os.path.join(BIN_DIR, "veduvudaz"),
                         "Smart Host": "127.0.0.1:%d" % sink.port,
                         "Sender Retry Seconds": "1", "Sender Max Retry Seconds": "2"}
        file_settings.update(settings)
        svc = KovaService(file_settings=file_settings)
        self.addCleanup(svc.cleanup)
        ids = [new_campaign_id() for _ in range(campaigns)]
        cnos = [svc.add_campaign(cid, 2, "sender test") for cid in ids]
        svc.start()
        return svc, list(zip(ids, cnos))

    def make_folder(self):
        folder = tempfile.mkdtemp(prefix="kova-tls-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def start_sink(self, **options):
        sink = SmtpSink(**options)
        self.addCleanup(sink.cleanup)
        return sink

    def submit(self, svc, campaign_id, numbers):
        sent = {}
        with smtplib.SMTP("127.0.0.1", svc.port, timeout=30) as s:
            for n in numbers:
                to = "r%d@example.com" % n
                sent[to] = message_for(campaign_id, n)
                s.sendmail("shop@example.com", [to], sent[to])
        return sent

    def send_log(self, svc, cno):
        return [line.split("\t") for line in svc.admin("sendlog", str(cno)).splitlines()]

    def queue_of(self, svc, cno):
        return [r for r in svc.queue_rows() if r.cno == str(cno)]

    def sender_log(self, svc):
        folder = os.path.join(svc.folder, "LogFiles", "SNDR")
        text = ""
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if not name.endswith(".log"):
                continue  # the JSON companions hold the same lines
            with open(os.path.join(folder, name), "rb") as f:
                text += f.read().decode("utf-8", "replace")
        return text

    def wait_until_sent(self, svc, cno, count, timeout=300):
        """Waits until the queue of the campaign is empty and its send log has count rows."""
        done = wait_for(lambda: not self.queue_of(svc, cno) and len(self.send_log(svc, cno)) >= count,
                        timeout=timeout, interval=0.5)
        self.assertTrue(done, "queue %d rows, send log %d rows" % (len(self.queue_of(svc, cno)),
                                                                   len(self.send_log(svc, cno))))

    def assert_delivered_once(self, sink, sent):
        received = wait_for(lambda: len(sink.messages()) >= len(sent) and sink.messages(), timeout=30)
        counts = collections.Counter(rcpt for rcpt, _ in received)
        self.assertEqual(set(counts), set(sent))
        self.assertEqual([r for r, c in counts.items() if c != 1], [])
        for rcpt, body in received:
            self.assertEqual(body, as_dumped(sent[rcpt]), rcpt)


class Delivery(SenderFixture):
    def test_thousand_messages_are_delivered_exactly_once_byte_for_byte(self):
        sink = self.start_sink()
        svc, [(cid, cno)] = self.start_service(sink)
        sent = self.submit(svc, cid, range(1000))
        self.wait_until_sent(svc, cno, 1000)
        log = self.send_log(svc, cno)
        self.assertEqual(len(log), 1000)
        self.assertEqual({row[3] for row in log}, {"250"})
        self.assertEqual(sorted(row[2] for row in log), sorted(sent))
        self.assert_delivered_once(sink, sent)
        self.assertEqual(self.sender_log(svc).count(",Delivered <"), 1000)
        self.assertEqual({row[5] for row in log}, {"delivered"})

    def test_soft_refusal_is_retried_until_the_host_takes_the_mail(self):
        sink = self.start_sink(soft="RCPT")
        svc, [(cid, cno)] = self.start_service(sink)
        sent = self.submit(svc, cid, range(10))
        # Every row has had a refused attempt and waits with a later schedule.
        self.assertTrue(wait_for(lambda: len(self.queue_of(svc, cno)) == 10 and
                                 all(int(r.flag) >= 1 for r in self.queue_of(svc, cno)),
                                 timeout=120, interval=0.5))
        self.assertEqual(self.send_log(svc, cno), [])
        self.assertTrue(wait_for(lambda: ",Try again later <" in self.sender_log(svc), timeout=30, interval=0.2))
        port = sink.port
        sink.cleanup()
        good = self.start_sink(port=port)
        self.wait_until_sent(svc, cno, 10)
        self.assertEqual({row[3] for row in self.send_log(svc, cno)}, {"250"})
        self.assert_delivered_once(good, sent)

    def test_hard_refusal_ends_in_a_failure_row(self):
        sink = self.start_sink(hard="RCPT")
        svc, [(cid, cno)] = self.start_service(sink)
        sent = self.submit(svc, cid, range(3))
        self.wait_until_sent(svc, cno, 3)
        log = self.send_log(svc, cno)
        self.assertEqual(sorted(row[2] for row in log), sorted(sent))
        for row in log:
            self.assertTrue(row[3].startswith("5"), row)
            self.assertTrue(row[4].startswith(row[3] + " "), row)
        self.assertEqual(sink.messages(), [])
        self.assertEqual(self.sender_log(svc).count(",Failed <"), 3)
        # smtp-sink refuses with "500 5.3.0 Error: command failed": mail system status.
        self.assertEqual({row[5] for row in log}, {"server-trouble"})
        self.assertEqual(svc.admin("sendlog", str(cno), "--summary").splitlines(),
                         ["class               delivered     failed   deferred",
                          "server-trouble              0          3          0",
                          "total                       0          3          0"])

    def test_login_is_sent_only_inside_tls_unless_allowed(self):
        sink = self.start_sink()  # offers AUTH, no STARTTLS
        svc, [(cid, cno)] = self.start_service(sink, **{"Smart Host User": "mailer",
                                                      "Smart Host Password": "secret-word"})
        sent = self.submit(svc, cid, range(2))
        self.assertTrue(wait_for(lambda: "the login is not sent without TLS" in self.sender_log(svc),
                                 timeout=120, interval=0.5))
        self.assertEqual(sink.messages(), [])
        # Each sender reads the settings file when it starts: the next one may log in.
        with open(svc.conf, "a") as f:
            f.write("Smart Host Plain Auth=1\n")
        self.wait_until_sent(svc, cno, 2)
        self.assert_delivered_once(sink, sent)
        self.assertNotIn("secret-word", self.sender_log(svc))


    def test_starttls_checks_the_certificate_before_any_mail(self):
        cert, key = make_certificate(self.make_folder())
        server = TlsSmtpServer(cert, key)
        self.addCleanup(server.close)
        svc, [(cid, cno)] = self.start_service(server, **{"Smart Host": "localhost:%d" % server.port,
                                                        "Smart Host TLS": "required"})
        sent = self.submit(svc, cid, range(2))
        # A certificate that no trusted authority signed: nothing is sent.
        self.assertTrue(wait_for(lambda: "TLS handshake with localhost" in self.sender_log(svc),
                                 timeout=120, interval=0.5))
        self.assertEqual(server.received(), [])
        with open(svc.conf, "a") as f:
            f.write("Smart Host CA File=%s\n" % cert)
        self.wait_until_sent(svc, cno, 2)
        received = server.received()
        self.assertEqual(sorted(r for _, r, _ in received), sorted(sent))
        for tls, rcpt, data in received:
            self.assertTrue(tls)
            self.assertEqual(data, sent[rcpt] if sent[rcpt].endswith(b"\r\n") else sent[rcpt] + b"\r\n")


    def test_test_send_delivers_the_first_message_to_the_test_address_only(self):
        sink = self.start_sink()
        svc, _ = self.start_service(sink, campaigns=0)
        cid = new_campaign_id()
        # Switched off: no campaign-mode sender takes its queue.
        cno = int(svc.admin("add-campaign", "--off", cid, "2", "test send").strip())
        svc.admin("set-global", "TestSendAddress", "tester@example.net")
        sent = self.submit(svc, cid, range(2))
        self.assertTrue(wait_for(lambda: len(self.queue_of(svc, cno)) == 2))
        svc.admin("command", "SMTP_TEST_SENDING", cid)
        received = wait_for(sink.messages, timeout=60)
        self.assertEqual(received, [("tester@example.net", as_dumped(sent["r0@example.com"]))])
        # The sender writes its log line after the host's answer: the sink may see the mail first.
        self.assertTrue(wait_for(lambda: "Test send to <tester@example.net>" in self.sender_log(svc),
                                 timeout=30, interval=0.2))
        self.assertEqual(len(self.queue_of(svc, cno)), 2)
        self.assertEqual(self.send_log(svc, cno), [])


class NextHopExtensions(SenderFixture):
    """SMTPUTF8 and 8BITMIME asked of the smart host as each message needs them. The host is
    RawSmtpSink, which keeps exact bytes and MAIL lines and announces what a test chooses."""

    UTF8_TO = "j\u00fcrgen.\u5c71\u7530@example.com"

    def start_raw_sink(self, *extensions):
        sink = RawSmtpSink(extensions)
        self.addCleanup(sink.cleanup)
        return sink

    def message(self, campaign_id, to, subject, body):
        return (DATE + "From: shop@example.com\r\nTo: %s\r\nX-KOVA-Campaign: %s\r\n" % (to, campaign_id) +
                "Subject: %s\r\n\r\n%s\r\n" % (subject, body)).encode("utf-8")

    def submit_messages(self, svc, messages):
        """messages: {recipient: bytes}, each sent from shop@example.com. A receiver that
        announces SMTPUTF8 is asked for it; one that does not takes the UTF-8 envelope as is."""
        with smtplib.SMTP("127.0.0.1", svc.port, timeout=30) as s:
            s.ehlo()
            options = ["SMTPUTF8"] if s.has_extn("smtputf8") else []
            if not options:
                s.command_encoding = "utf-8"
            for to, data in messages.items():
                s.sendmail("shop@example.com", [to], data, mail_options=options)

    def wait_until_received(self, sink, count):
        self.assertTrue(wait_for(lambda: len(sink.received()) >= count, timeout=60, interval=0.2))
        return dict(sink.received())

    def test_utf8_mail_goes_with_smtputf8_to_a_host_that_offers_it_byte_for_byte(self):
        sink = self.start_raw_sink("PIPELINING", "8BITMIME", "SMTPUTF8")
        svc, [(cid, cno)] = self.start_service(sink)
        sent = {
            self.UTF8_TO: self.message(cid, self.UTF8_TO, "Gr\u00fc\u00dfe \u2603", "K\u00e4se f\u00fcr alle"),
            "plain@example.com": self.message(cid, "plain@example.com", "plain", "seven bits"),
        }
        self.submit_messages(svc, sent)
        self.wait_until_sent(svc, cno, 2)
        self.assertEqual({row[2]: row[3] for row in self.send_log(svc, cno)},
                         {self.UTF8_TO: "250", "plain@example.com": "250"})
        self.assertEqual(self.wait_until_received(sink, 2), sent)
        self.assertEqual(sink.mail_of(sent[self.UTF8_TO]),
                         b"MAIL FROM:<shop@example.com> BODY=8BITMIME SMTPUTF8\r\n")
        # A message that needs neither asks for neither.
        self.assertEqual(sink.mail_of(sent["plain@example.com"]), b"MAIL FROM:<shop@example.com>\r\n")

    def test_host_without_smtputf8_fails_utf8_addresses_for_good_and_takes_the_rest(self):
        sink = self.start_raw_sink("PIPELINING", "8BITMIME")
        svc, [(cid, cno)] = self.start_service(sink)
        sent = {
            self.UTF8_TO: self.message(cid, self.UTF8_TO, "address", "an ASCII body"),
            "header@example.com": self.message(cid, "header@example.com", "Gr\u00fc\u00dfe", "ASCII"),
            "body@example.com": self.message(cid, "body@example.com", "body", "K\u00e4se \xff"),
        }
        self.submit_messages(svc, sent)
        self.wait_until_sent(svc, cno, 3)
        log = {row[2]: row for row in self.send_log(svc, cno)}
        self.assertEqual(set(log), set(sent))
        reason = "553 5.6.7 next hop does not offer SMTPUTF8"
        self.assertEqual(log[self.UTF8_TO][3], "553", log[self.UTF8_TO])
        self.assertTrue(log[self.UTF8_TO][4].startswith(reason), log[self.UTF8_TO])
        # UTF-8 header fields with ASCII addresses go unchanged, as they always did.
        self.assertEqual(log["header@example.com"][3], "250")
        self.assertEqual(log["body@example.com"][3], "250")
        # Failed once, for good: no attempt was made again, nothing else reached the host.
        self.assertEqual(self.queue_of(svc, cno), [])
        self.assertTrue(wait_for(lambda: self.sender_log(svc).count(",Failed <") == 1, timeout=30, interval=0.2))
        text = self.sender_log(svc)
        self.assertIn(",Failed <%s> (attempt 1) [other]: %s" % (self.UTF8_TO, reason), text)
        self.assertNotIn("Try again later", text)
        delivered = {to: sent[to] for to in ("header@example.com", "body@example.com")}
        self.assertEqual(self.wait_until_received(sink, 2), delivered)
        self.assertEqual(sink.mail_commands(), [b"MAIL FROM:<shop@example.com> BODY=8BITMIME\r\n"] * 2)

    def test_eight_bit_body_goes_unchanged_to_a_host_without_8bitmime(self):
        sink = self.start_raw_sink("PIPELINING")
        svc, [(cid, cno)] = self.start_service(sink)
        data = self.message(cid, "body@example.com", "body", "K\u00e4se\r\n\xe9t\xe9 \U0001f600")
        self.submit_messages(svc, {"body@example.com": data})
        self.wait_until_sent(svc, cno, 1)
        self.assertEqual(self.wait_until_received(sink, 1), {"body@example.com": data})
        self.assertEqual(sink.mail_commands(), [b"MAIL FROM:<shop@example.com>\r\n"])


class StopAndParallel(SenderFixture):
    def test_stop_request_ends_the_sender_after_its_messages_in_flight(self):
        # The sink answers DATA after 1 s: the queue takes far longer than a stop.
        sink = self.start_sink(data_delay=1)
        svc, [(cid, cno)] = self.start_service(sink)
        sent = self.submit(svc, cid, range(60))
        self.assertTrue(wait_for(lambda: len(self.send_log(svc, cno)) >= 4, timeout=120, interval=0.2))
        svc.admin("command", "SMTP_STOP_SENDER", cid)
        self.assertTrue(wait_for(lambda: "Stop requested." in self.sender_log(svc), timeout=60, interval=0.2))
        ended = wait_for(lambda: "to try again" in self.sender_log(svc), timeout=60, interval=0.2)
        self.assertTrue(ended)
        # It stopped early: mail is left in the queue for a later sender.
        self.assertGreater(len(self.queue_of(svc, cno)), 0)
        # The launcher starts a new sender later; nothing was lost or sent twice.
        self.wait_until_sent(svc, cno, 60)
        self.assertEqual(len(self.send_log(svc, cno)), 60)
        self.assert_delivered_once(sink, sent)

    def test_two_campaigns_are_sent_by_two_senders_at_once(self):
        sink = self.start_sink(data_delay=1)
        svc, campaigns = self.start_service(sink, campaigns=2, **{"Sender Connections": "2"})
        sent = {}
        for i, (cid, _) in enumerate(campaigns):
            sent.update(self.submit(svc, cid, range(i * 100, i * 100 + 12)))
        for _, cno in campaigns:
            self.wait_until_sent(svc, cno, 12)
        self.assert_delivered_once(sink, sent)
        text = self.sender_log(svc)
        starts = [text.find("Sending campaign " + cid) for cid, _ in campaigns]
        ends = [text.find("Campaign %s:" % cid) for cid, _ in campaigns]
        self.assertTrue(all(s >= 0 for s in starts + ends), text)
        # Each started before the other ended.
        self.assertLess(max(starts), min(ends))


class SenderThatCannotStart(SenderFixture):
    def test_a_table_of_reply_classes_with_a_bad_line_is_reported_and_not_retried_every_poll(self):
        sink = self.start_sink()
        folder = self.make_folder()
        table = os.path.join(folder, "our-classes.conf")
        with open(table, "w") as f:
            f.write("# ours\nbounced 550 * /gone/i\n")
        svc, [(cid, cno)] = self.start_service(sink, **{"Reply Class File": table})
        self.submit(svc, cid, range(2))
        said = "veduvudaz: %s line 2: \"bounced\" is no reply class" % table
        self.assertTrue(wait_for(lambda: said in svc.activity_log(), timeout=120, interval=0.5),
                        svc.activity_log())
        self.assertIn("\tLauncher\t3\t", svc.admin("events"))
        status = svc.admin("status")
        self.assertIn("[The sender process ended with an error (exit status 1, campaign %s): %s]"
                      % (cid, said), status)
        self.assertIn("senders running: 0\n", status)
        self.assertIn("The sender of campaign %s ended with exit status 1 after" % cid, svc.activity_log())
        self.assertIn("Its next sender starts in 30 s at the earliest.", svc.activity_log())
        # Nothing was sent, and the mail waits in the queue for a table that can be read.
        self.assertEqual(len(self.queue_of(svc, cno)), 2)
        self.assertEqual(sink.messages(), [])


if __name__ == "__main__":
    unittest.main()
