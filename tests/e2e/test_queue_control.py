"""Operators acting on queued mail and campaigns with kova-admin, end to end: the real service
and sender, Postfix's smtp-sink as the smart host. Hold and release, delete by domain,
retry now, pause and resume, and the progress figures checked against the database."""
import os
import smtplib
import subprocess
import unittest

from kova_service import BIN_DIR, wait_for
from smtp_sink import as_dumped
from test_sender import DATE, SenderFixture

RECIPIENTS = ["a0@example.com", "a1@example.com", "b0@example.net", "b1@Example.NET",
              "c0@example.org", "c1@EXAMPLE.ORG"]


def message_to(campaign_id, rcpt):
    return (DATE + "From: shop@example.com\r\nTo: %s\r\n" % rcpt +
            "X-KOVA-Campaign: %s\r\nSubject: for %s\r\n\r\nhello %s\r\n" % (campaign_id, rcpt, rcpt)).encode()


class QueueControl(SenderFixture):
    def admin_run(self, svc, *args):
        return subprocess.run([os.path.join(BIN_DIR, "kova-admin"), "--config", svc.conf] + list(args),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)

    def submit_to(self, svc, campaign_id, recipients):
        sent = {}
        with smtplib.SMTP("127.0.0.1", svc.port, timeout=30) as s:
            for rcpt in recipients:
                sent[rcpt] = message_to(campaign_id, rcpt)
                s.sendmail("shop@example.com", [rcpt], sent[rcpt])
        return sent

    def paused_service(self, sink, **settings):
        """A service with one campaign, paused before the service starts, so that no mail of
        it leaves before the test acts on its queue."""
        svc, [(cid, cno)] = self.start_service(sink, **settings)
        self.assertIn("paused", svc.admin("pause", cid))
        return svc, cid, cno

    def wait_queued(self, svc, cno, count):
        self.assertTrue(wait_for(lambda: len(self.queue_of(svc, cno)) == count, timeout=60, interval=0.2),
                        "queue of campaign %d: %d rows, not %d" % (cno, len(self.queue_of(svc, cno)), count))

    def delivered_to(self, sink):
        return sorted(rcpt for rcpt, _ in sink.messages())

    def admin_events(self, svc):
        return [line.split("\t") for line in svc.admin("events").splitlines() if "\tADMIN\t" in line]

    def progress(self, svc, campaign):
        figures = {}
        for line in svc.admin("progress", campaign).splitlines():
            name, sep, value = line.partition(":\t")
            if sep and not line.startswith(" "):
                figures[name] = value
        return figures

    def assert_progress_matches_database(self, svc, cno, cid):
        figures = self.progress(svc, cid)
        count = lambda where: int(svc.query_sql("SELECT COUNT(*) FROM SendQueue WHERE sq_cno = %d AND %s"
                                                % (cno, where))[0][0])
        self.assertEqual(int(figures["queued"]), count("1 = 1"), figures)
        self.assertEqual(int(figures["held"]), count("sq_hold <> 0"), figures)
        self.assertEqual(int(figures["deferred"]), count("sq_flag > 0"), figures)
        log = svc.query_sql("SELECT sl_result FROM SendLog_%d" % cno)
        self.assertEqual(int(figures["delivered"]), sum(1 for (r,) in log if 200 <= int(r) < 300), figures)
        self.assertEqual(int(figures["failed"]), sum(1 for (r,) in log if not 200 <= int(r) < 300), figures)
        return figures

    def test_hold_release_and_delete_by_domain(self):
        sink = self.start_sink()
        svc, cid, cno = self.paused_service(sink)
        sent = self.submit_to(svc, cid, RECIPIENTS)
        self.wait_queued(svc, cno, 6)

        # More than one row and no terminal: nothing changes without --yes.
        refused = self.admin_run(svc, "delete", "--domain", "example.org")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("--yes", refused.stderr)
        self.assertEqual(len(self.queue_of(svc, cno)), 6)
        self.assertIn("2 rows deleted", svc.admin("delete", "--domain", "EXAMPLE.org", "--yes"))
        self.assertIn("2 rows held", svc.admin("hold", "--domain", "example.net", "--campaign", str(cno), "--yes"))
        self.assertEqual(sorted(r.recipient for r in self.queue_of(svc, cno)), sorted(RECIPIENTS[:4]))
        figures = self.assert_progress_matches_database(svc, cno, cid)
        self.assertEqual(figures["held"], "2")

        # A sender run by hand on the paused campaign delivers nothing.
        run = subprocess.run([os.path.join(BIN_DIR, "veduvudaz"), "-cid", cid, "-config", svc.conf],
                             cwd=svc.folder, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sink.messages(), [])

        self.assertIn("resumed", svc.admin("resume", str(cno)))
        self.assertTrue(wait_for(lambda: self.delivered_to(sink) == sorted(RECIPIENTS[:2]), timeout=120,
                                 interval=0.5), self.delivered_to(sink))
        self.assertTrue(wait_for(lambda: len(self.send_log(svc, cno)) == 2, timeout=30, interval=0.2))
        # The held rows are still there, untaken, after a sender has delivered the rest.
        self.assertEqual(sorted(r.recipient for r in self.queue_of(svc, cno)), sorted(RECIPIENTS[2:4]))
        self.assertEqual(self.delivered_to(sink), sorted(RECIPIENTS[:2]))

        self.assertIn("1 row released", svc.admin("release", "--recipient", "B1@example.net"))
        [held] = [r for r in self.queue_of(svc, cno) if r.recipient == "b0@example.net"]
        self.assertIn("1 row released", svc.admin("release", "--message", held.msgid))
        self.wait_until_sent(svc, cno, 4, timeout=120)
        self.assert_delivered_once(sink, {r: sent[r] for r in RECIPIENTS[:4]})
        figures = self.assert_progress_matches_database(svc, cno, cid)
        self.assertEqual((figures["queued"], figures["delivered"]), ("0", "4"))

        events = [e[4] for e in self.admin_events(svc)]
        self.assertTrue(any("delete: 2 rows deleted (domain EXAMPLE.org)" in e for e in events), events)
        self.assertTrue(any("campaign %d paused" % cno in e for e in events), events)
        self.assertTrue(any("campaign %d resumed" % cno in e for e in events), events)
        self.assertEqual(sum("released" in e for e in events), 2, events)
        line = [l.split("\t") for l in svc.admin("campaigns").splitlines() if l.startswith("%d\t" % cno)]
        self.assertEqual(line[0][1:2] + line[0][4:10], [cid, "on", "0", "0", "0", "4", "0"], line)

    def test_retry_now_sends_deferred_mail_at_once(self):
        sink = self.start_sink(soft="RCPT")
        # An hour between attempts: only retry brings the mail out within the test.
        svc, [(cid, cno)] = self.start_service(sink, **{"Sender Retry Seconds": "3600",
                                                        "Sender Max Retry Seconds": "3600"})
        sent = self.submit_to(svc, cid, RECIPIENTS[:3])
        self.assertTrue(wait_for(lambda: len(self.queue_of(svc, cno)) == 3 and
                                 all(int(r.flag) >= 1 for r in self.queue_of(svc, cno)),
                                 timeout=120, interval=0.5))
        figures = self.assert_progress_matches_database(svc, cno, str(cno))
        self.assertEqual((figures["deferred"], figures["due"]), ("3", "0"))
        self.assertNotIn(figures["next attempt"], ("-", "now"))
        self.assertRegex(svc.admin("progress", cid), r"\n  deferred by\t\S+\t3\n")
        port = sink.port
        sink.cleanup()
        good = self.start_sink(port=port)

        self.assertIn("3 rows made due now", svc.admin("retry", "--campaign", cid, "--yes"))
        self.wait_until_sent(svc, cno, 3, timeout=120)
        self.assert_delivered_once(good, sent)
        figures = self.assert_progress_matches_database(svc, cno, cid)
        self.assertEqual(figures["delivered"], "3")

    def test_pause_keeps_every_message_until_resume(self):
        sink = self.start_sink()
        svc, [(cid, cno), (other_cid, other_cno)] = self.start_service(sink, campaigns=2)
        svc.admin("pause", str(cno))
        self.assertIn("already", svc.admin("pause", cid))
        paused = self.submit_to(svc, cid, ["p%d@example.com" % n for n in range(5)])
        self.wait_queued(svc, cno, 5)
        # The other campaign's mail, queued after, is delivered while the paused one waits.
        running = self.submit_to(svc, other_cid, ["q%d@example.com" % n for n in range(3)])
        self.wait_until_sent(svc, other_cno, 3, timeout=120)
        self.assertEqual(self.delivered_to(sink), sorted(running))
        self.assertEqual(len(self.queue_of(svc, cno)), 5)
        self.assertIn("(paused)", svc.admin("progress", cid))
        self.assert_progress_matches_database(svc, cno, cid)

        svc.admin("resume", cid)
        self.wait_until_sent(svc, cno, 5, timeout=120)
        self.assert_delivered_once(sink, {**paused, **running})
        self.assertEqual(len(self.send_log(svc, cid)), 5)  # sendlog takes the identifier
        self.assert_progress_matches_database(svc, cno, cid)


if __name__ == "__main__":
    unittest.main()
