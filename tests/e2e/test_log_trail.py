"""One message followed through every log by the identifier its 250 names, the logs' ISO 8601
time and JSON companions, and the delivery side's metrics checked against the database: a real
service, its real sender and Postfix's smtp-sink as the smart host."""
import collections
import glob
import json
import os
import re
import smtplib
import unittest
import uuid

from kova_service import BIN_DIR, KovaService, free_port, wait_for
from smtp_sink import SmtpSink
from test_metrics import require_parser, scrape, value

ISO = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"
QUEUED = re.compile(r"^Requested mail action okay, completed: queued as (\{[0-9A-Fa-f-]{36}\})$")


def message(campaign_id, to, extra=""):
    return ("From: shop@example.com\r\nTo: %s\r\nX-KOVA-Campaign: %s\r\n%sSubject: trail\r\n\r\n"
            "followed through the logs\r\n" % (to, campaign_id, extra)).encode()


def json_lines(folder):
    """Every object of the JSON companions in folder; each line must parse on its own."""
    objects = []
    for path in sorted(glob.glob(os.path.join(folder, "*.jsonl"))):
        with open(path, "rb") as f:
            for number, line in enumerate(f, 1):
                try:
                    objects.append(json.loads(line.decode("utf-8")))
                except ValueError as e:
                    raise AssertionError("%s line %d is no JSON object (%s): %r" % (path, number, e, line))
    return objects


class Fixture(unittest.TestCase):
    def start(self, sink, **settings):
        file_settings = {"Sender Program": os.path.join(BIN_DIR, "veduvudaz"),
                         "Smart Host": "127.0.0.1:%d" % sink.port,
                         "Sender Retry Seconds": "1", "Sender Max Retry Seconds": "1",
                         "Sender Max Attempts": "2"}
        file_settings.update(settings)
        svc = KovaService(file_settings=file_settings)
        self.addCleanup(svc.cleanup)
        return svc

    def sink(self, **options):
        sink = SmtpSink(**options)
        self.addCleanup(sink.cleanup)
        return sink

    def send(self, svc, to, data):
        """The 250's text after DATA."""
        with smtplib.SMTP("127.0.0.1", svc.port, timeout=60) as s:
            s.ehlo("trail.example")
            s.mail("shop@example.com")
            self.assertEqual(s.rcpt(to)[0], 250)
            code, text = s.data(data)
            self.assertEqual(code, 250, text)
            return text.decode()

    def sent_log(self, svc, cno):
        return [line.split("\t") for line in svc.admin("sendlog", str(cno)).splitlines() if line]

    def wait_drained(self, svc, cno, results, timeout=180):
        done = wait_for(lambda: not [r for r in svc.queue_rows() if r.cno == str(cno)]
                        and len(self.sent_log(svc, cno)) >= results, timeout=timeout, interval=0.5)
        self.assertTrue(done, "campaign %d: queue %r, send log %r" % (
            cno, [r for r in svc.queue_rows() if r.cno == str(cno)], self.sent_log(svc, cno)))


class MessageTrail(Fixture):
    def test_the_identifier_of_the_250_is_in_the_receivers_and_the_senders_logs(self):
        sink = self.sink()
        svc = self.start(sink, **{"Log Time Format": "iso8601", "Log JSON": "1"})
        # Created and named in lower case: every log writes it in upper case all the same.
        campaign = "{%s}" % str(uuid.uuid4()).lower()
        cno = svc.add_campaign(campaign, 2, "trail")
        svc.start()
        reply = self.send(svc, "trail@example.com", message(campaign, "trail@example.com"))
        match = QUEUED.match(reply)
        self.assertIsNotNone(match, reply)
        msgid = match.group(1)
        self.wait_drained(svc, cno, 1)

        # The database's rows name it: the send log of the delivery.
        self.assertEqual([(r[1].upper(), r[2], r[3]) for r in self.sent_log(svc, cno)],
                         [(msgid.upper(), "trail@example.com", "250")])

        activity = svc.activity_log()
        self.assertRegex(activity, r"(?m)^%s 3,1,[^,]+,Added into the queue\(trail@example\.com\)\. "
                                   r"Message %s\.\r$" % (ISO, re.escape(msgid)))
        self.assertRegex(activity, r"(?m)^%s 3,1,[^,]+,DATA received\(\d+ bytes\)\. Queued as %s\r$"
                         % (ISO, re.escape(msgid)))
        sender = svc.sender_log()
        delivered = re.search(r"(?m)^%s 5,1,%s,Delivered <trail@example\.com> \(attempt 1\) \[[^]]+\]: "
                              r"250 .*\(session (C\d+)\)\r$" % (ISO, re.escape(msgid)), sender)
        self.assertIsNotNone(delivered, sender)
        upper = campaign.upper()
        self.assertIn(upper, sender)
        self.assertNotIn(campaign, sender + activity)

        # The JSON companions: one object per line, with the identifiers picked out.
        objects = json_lines(os.path.join(svc.folder, "LogFiles", "SMTPR")) + \
            json_lines(os.path.join(svc.folder, "LogFiles", "SNDR"))
        for o in objects:
            self.assertRegex(o["time"], "^%s$" % ISO)
        about = [o for o in objects if o.get("msgid") == msgid]
        self.assertEqual(collections.Counter(o["log"] for o in about),
                         collections.Counter({"activity": 2, "sender": 1}), about)
        session = next(o for o in about if o["log"] == "sender")
        self.assertEqual((session["source"], session["code"], session["session"]), (5, 1, delivered.group(1)))
        receiver = [o for o in about if o["log"] == "activity"]
        self.assertEqual(len({o["session"] for o in receiver}), 1, receiver)


class DeliveryMetrics(Fixture):
    def test_delivery_figures_equal_the_database_counts(self):
        require_parser()
        sink = self.sink()
        metrics_port = free_port()
        svc = self.start(sink, **{"Metrics Address": "127.0.0.1:%d" % metrics_port})
        sent_now = "{%s}" % str(uuid.uuid4()).upper()
        later = "{%s}" % str(uuid.uuid4()).upper()
        cno = svc.add_campaign(sent_now, 2, "now")
        later_cno = svc.add_campaign(later, 2, "later")
        svc.start()
        for n in range(3):
            self.send(svc, "r%d@example.com" % n, message(sent_now, "r%d@example.com" % n))
        self.wait_drained(svc, cno, 3)
        # Mail of a campaign scheduled for next year waits in the queue without being due.
        for n in range(2):
            self.send(svc, "w%d@example.com" % n,
                      message(later, "w%d@example.com" % n, "X-KOVA-Schedule: 2099-01-01 00:00\r\n"))

        by_class = collections.Counter()
        for row in self.sent_log(svc, cno):
            outcome = "delivered" if row[3].startswith("2") else "failed"
            by_class[(outcome, row[5] if row[5] != "-" else "unclassified")] += 1
        queued = dict(svc.query_sql("SELECT sq_cno, COUNT(*) FROM SendQueue GROUP BY sq_cno"))

        def figures():
            samples = scrape(metrics_port)
            got = collections.Counter()
            for (name, labels), v in samples.items():
                labels = dict(labels)
                if name in ("kova_delivery_delivered_total", "kova_delivery_failed_total") and v:
                    if labels["campaign_type"] == "relay":
                        got[(name.split("_")[2], labels["reply_class"])] += int(v)
            return samples, got

        def matches():
            samples, got = figures()
            return (value(samples, "kova_delivery_figures_up") == 1 and got == by_class
                    and value(samples, "kova_send_queue_rows", campaign=later) == int(queued[str(later_cno)]))

        self.assertTrue(wait_for(matches, timeout=60, interval=1), (figures()[1], by_class, queued))
        samples, _ = figures()
        self.assertEqual(value(samples, "kova_send_queue_due_rows", campaign=later), 0)
        self.assertEqual(value(samples, "kova_send_queue_oldest_due_age_seconds", campaign=later), 0)
        self.assertEqual(sum(by_class.values()), 3)
        self.assertEqual(value(samples, "kova_send_queue_rows", campaign=sent_now), 0)


if __name__ == "__main__":
    unittest.main()
