"""One-click unsubscribe and Feedback-ID end to end: the values set with kova-admin, mail
submitted over SMTP to the real service, the real sender, and a smart host that keeps the
exact bytes of each message, parsed back with Python's email package."""
import email
import email.policy
import os
import re
import smtplib
import subprocess
import unittest
import urllib.parse

from kova_service import BIN_DIR, wait_for
from smtp_sink import RawSmtpSink
from test_sender import DATE, SenderFixture

URL = "https://unsub.example.com/one-click?m={msgid}&r={recipient}&c={campaign}"
MAILTO = "unsubscribe@example.com"
# Characters a URL would take as its own: each must come back as it went in.
RECIPIENTS = ["plain@example.com", "r1+tag&x=1@example.com", "o'neil/a?b#c@example.com"]


def message(campaign_id, to, extra=b""):
    return (DATE.encode() + b"From: shop@example.com\r\nTo: " + to.encode() + b"\r\n" +
            b"X-KOVA-Campaign: " + campaign_id.encode() + b"\r\n" + extra +
            b"Subject: offer\r\n\r\nList-Unsubscribe: <https://body.example/>\r\n"
            b"body \xe2\x82\xac\r\n")


class ListUnsubscribe(SenderFixture):
    def admin_run(self, svc, *args):
        return subprocess.run([os.path.join(BIN_DIR, "kova-admin"), "--config", svc.conf] + list(args),
                              capture_output=True, text=True, timeout=60)

    def submit_messages(self, svc, messages):
        with smtplib.SMTP("127.0.0.1", svc.port, timeout=30) as s:
            for to, data in messages.items():
                s.sendmail("shop@example.com", [to], data)

    def received_by_recipient(self, sink, count):
        self.assertTrue(wait_for(lambda: len(sink.received()) >= count, timeout=120),
                        "the smart host received %d of %d messages" % (len(sink.received()), count))
        received = {}
        for rcpt, data in sink.received():
            self.assertNotIn(rcpt, received, "delivered twice")
            received[rcpt] = data
        return received

    def test_messages_carry_the_headers_exactly_and_other_campaigns_none(self):
        sink = RawSmtpSink()
        svc, [(cid, cno), (plain_cid, plain_cno)] = self.start_service(sink, campaigns=2)
        svc.admin("set-campaign-headers", cid, "--unsubscribe", URL, "--mailto", MAILTO,
                  "--feedback-id", "{campaign}:acme:news:kova")
        self.assertEqual(svc.admin("campaign-headers", str(cno)).splitlines(),
                         ["UnsubscribeUrl_%d\t%s" % (cno, URL),
                          "UnsubscribeMailto_%d\t%s" % (cno, MAILTO),
                          "FeedbackId_%d\t{campaign}:acme:news:kova" % cno])
        # The message's own unsubscribe fields are replaced, not kept beside the new ones.
        old = (b"List-Unsubscribe: <https://old.example/>,\r\n <mailto:old@example.com>\r\n"
               b"List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\nFeedback-ID: old:1\r\n")
        with_headers = {to: message(cid, to, old) for to in RECIPIENTS}
        plain = {"p%d@example.com" % n: message(plain_cid, "p%d@example.com" % n, old)
                 for n in range(2)}
        self.submit_messages(svc, with_headers)
        self.submit_messages(svc, plain)
        self.wait_until_sent(svc, cno, len(with_headers))
        self.wait_until_sent(svc, plain_cno, len(plain))
        received = self.received_by_recipient(sink, len(with_headers) + len(plain))
        msgids = {row[2]: row[1] for row in self.send_log(svc, cno)}

        for to, sent in with_headers.items():
            data = received[to]
            url = URL.format(msgid=urllib.parse.quote(msgids[to], safe=""),
                             recipient=urllib.parse.quote(to, safe=""),
                             campaign=urllib.parse.quote(cid, safe=""))
            fields = ("List-Unsubscribe: <%s>,\r\n <mailto:%s>\r\n" % (url, MAILTO) +
                      "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
                      "Feedback-ID: %s:acme:news:kova\r\n" % cid).encode()
            self.assertEqual(data, fields + sent.replace(old, b""), to)

            parsed = email.message_from_bytes(data, policy=email.policy.compat32)
            self.assertEqual(len(parsed.get_all("List-Unsubscribe")), 1)
            uris = re.findall(r"<([^>]*)>", parsed["List-Unsubscribe"])
            self.assertEqual(uris[1:], ["mailto:" + MAILTO])
            parts = urllib.parse.urlsplit(uris[0])
            self.assertEqual((parts.scheme, parts.netloc, parts.path),
                             ("https", "unsub.example.com", "/one-click"))
            self.assertEqual(urllib.parse.parse_qs(parts.query),
                             {"m": [msgids[to]], "r": [to], "c": [cid]})
            self.assertEqual(parsed.get_all("List-Unsubscribe-Post"), ["List-Unsubscribe=One-Click"])
            self.assertEqual(parsed.get_all("Feedback-ID"), [cid + ":acme:news:kova"])

        # A campaign without values: its messages exactly as they were submitted.
        for to, sent in plain.items():
            self.assertEqual(received[to], sent, to)

    def test_invalid_values_are_refused_and_a_stored_bad_value_holds_the_campaign(self):
        sink = RawSmtpSink()
        svc, [(cid, cno)] = self.start_service(sink)
        for args, error in [
                (["--unsubscribe", "http://unsub.example.com/"], "must start with https://"),
                (["--unsubscribe", "https://unsub.example.com/\r\nBcc: all@example.org"], "a line break"),
                (["--unsubscribe", "https://unsub.example.com/a b"], "a blank"),
                (["--unsubscribe", "https://unsub.example.com/\"x\""], "the character '\"'"),
                (["--unsubscribe", "https://unsub.example.com/" + "a" * 600], "at most 512"),
                (["--unsubscribe", "https://unsub.example.com/{email}"], "only {msgid}"),
                (["--unsubscribe", URL, "--mailto", "a@b>, <https://evil"], "a blank"),
                (["--mailto", MAILTO], "only beside an unsubscribe URL"),
                (["--feedback-id", "a:b c"], "a blank")]:
            out = self.admin_run(svc, "set-campaign-headers", cid, *args)
            self.assertEqual(out.returncode, 1, args)
            self.assertIn(error, out.stderr, args)
        out = self.admin_run(svc, "set-campaign-headers", "{00000000-0000-0000-0000-000000000001}",
                             "--feedback-id", "a:b")
        self.assertEqual((out.returncode, "no campaign" in out.stderr), (1, True), out.stderr)
        self.assertEqual(self.admin_run(svc, "set-campaign-headers", cid).returncode, 2)
        # Nothing was stored.
        self.assertEqual([line.split("\t")[1] for line in
                          svc.admin("campaign-headers", cid).splitlines()], ["", "", ""])

        # A value written past the checks (as a front end might) holds the campaign back.
        svc.execute_sql("INSERT INTO GlobalConfig (gc_attr_name, gc_attr_value) "
                        "VALUES ('UnsubscribeUrl_%d', 'https://u.example/>, <https://evil/')" % cno)
        shown = self.admin_run(svc, "campaign-headers", cid)
        self.assertEqual(shown.returncode, 1)
        self.assertIn("the sender refuses these values", shown.stderr)
        sent = {"held@example.com": message(cid, "held@example.com")}
        self.submit_messages(svc, sent)
        self.assertTrue(wait_for(lambda: "its stored header values are refused" in self.sender_log(svc),
                                 timeout=120, interval=0.5), self.sender_log(svc))
        self.assertEqual(sink.received(), [])
        self.assertEqual(len(self.queue_of(svc, cno)), 1)
        # Set right, the next sender sends it.
        svc.admin("set-campaign-headers", str(cno), "--unsubscribe", "https://u.example/{msgid}")
        self.wait_until_sent(svc, cno, 1)
        [data] = self.received_by_recipient(sink, 1).values()
        self.assertTrue(data.startswith(b"List-Unsubscribe: <https://u.example/"), data[:200])
        # Cleared: nothing is left.
        svc.admin("clear-campaign-headers", cid)
        self.assertEqual([line.split("\t")[1] for line in
                          svc.admin("campaign-headers", cid).splitlines()], ["", "", ""])


if __name__ == "__main__":
    unittest.main()
