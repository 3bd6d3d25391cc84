"""One sender per campaign, and each queued message reaches the smart host once, as the
message its row was queued for.

- The service killed with SIGKILL while its sender delivers to a slow smart host, then
  started again: its sender goes on, the new service starts no second one, and every
  message arrives once.
- A second sender started by hand for a campaign that is being sent refuses to start and
  leaves the running sender's stop signal alone.
- A campaign folder removed while rows still point into it: the store made again does not
  reuse their offsets, the old rows are reported as "store lost", and only the new messages
  are delivered, byte for byte.

Every message carries its own X-KOVA-MsgID, which the sink's copy still holds, so the copies
are counted per message.
"""
import collections
import os
import re
import shutil
import signal
import smtplib
import subprocess
import uuid
import unittest

from kova_service import BIN_DIR, KovaService, sender_pids, wait_for
from smtp_sink import SmtpSink, as_dumped

DATE = "Date: Thu, 3 Dec 2026 10:00:00 +0900\r\n"
# The sender's exit status when another sender holds the campaign.
EXIT_CAMPAIGN_HELD = 3
MSGID = re.compile(rb"^X-KOVA-MsgID: (\{[0-9A-Fa-f-]+\})$", re.M)


def new_campaign_id():
    return "{%s}" % str(uuid.uuid4()).upper()


def message_for(campaign_id, n, msgid):
    return (DATE + "From: shop@example.com\r\nTo: r%d@example.com\r\n" % n +
            "X-KOVA-Campaign: %s\r\nX-KOVA-MsgID: %s\r\nSubject: offer %d\r\n\r\n" % (campaign_id, msgid, n) +
            "message %d of the campaign\r\n" % n).encode()


class ExactlyOnceFixture(unittest.TestCase):
    def start_sink(self, **options):
        sink = SmtpSink(**options)
        self.addCleanup(sink.cleanup)
        return sink

    def make_service(self, sink, **settings):
        file_settings = {"Sender Program": os.path.join(BIN_DIR, "veduvudaz"),
                         "Smart Host": "127.0.0.1:%d" % sink.port,
                         "Sender Retry Seconds": "1", "Sender Max Retry Seconds": "2",
                         "Sender Lease Seconds": "6"}
        file_settings.update(settings)
        svc = KovaService(file_settings=file_settings)
        self.addCleanup(svc.cleanup)
        return svc

    def end_senders_at_cleanup(self, campaign_id):
        # A sender outlives a killed service; one left by a failed test must not outlive
        # the test's folder and database.
        def end():
            for pid in sender_pids(campaign_id):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.addCleanup(end)

    def submit(self, svc, campaign_id, numbers):
        """Sends one message per number to r<number>@example.com; {msgid: (recipient, bytes)}."""
        sent = {}
        with smtplib.SMTP("127.0.0.1", svc.port, timeout=60) as s:
            for n in numbers:
                msgid = "{%s}" % str(uuid.uuid4()).upper()
                to = "r%d@example.com" % n
                data = message_for(campaign_id, n, msgid)
                s.sendmail("shop@example.com", [to], data)
                sent[msgid] = (to, data)
        return sent

    def send_log(self, svc, cno):
        return [line.split("\t") for line in svc.admin("sendlog", str(cno)).splitlines()]

    def queue_of(self, svc, cno):
        return [r for r in svc.queue_rows() if r.cno == str(cno)]

    def sender_log(self, svc):
        folder = os.path.join(svc.folder, "LogFiles", "SNDR")
        text = ""
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), "rb") as f:
                text += f.read().decode("utf-8", "replace")
        return text

    def run_sender_by_hand(self, svc, campaign_id, timeout=300):
        return subprocess.run([os.path.join(BIN_DIR, "veduvudaz"), "-cid", campaign_id, "-config", svc.conf],
                              cwd=svc.folder, capture_output=True, text=True, timeout=timeout)

    def copies_by_msgid(self, sink):
        """{msgid: [(recipient, bytes), ...]} of everything the sink received."""
        copies = collections.defaultdict(list)
        for rcpt, body in sink.messages():
            found = MSGID.search(body)
            self.assertIsNotNone(found, body[:300])
            copies[found.group(1).decode().upper()].append((rcpt, body))
        return copies

    def assert_each_once_as_sent(self, sink, sent):
        self.assertTrue(wait_for(lambda: len(sink.messages()) >= len(sent), timeout=60, interval=0.5))
        copies = self.copies_by_msgid(sink)
        twice = {m: len(c) for m, c in copies.items() if len(c) != 1}
        self.assertEqual(twice, {}, "messages that reached the smart host more than once")
        self.assertEqual(set(copies), set(sent))
        for msgid, [(rcpt, body)] in copies.items():
            self.assertEqual((rcpt, body), (sent[msgid][0], as_dumped(sent[msgid][1])), msgid)


class OneSenderPerCampaign(ExactlyOnceFixture):
    def test_service_killed_while_its_sender_delivers_gets_no_second_sender(self):
        # The sink answers each DATA after a second: 2000 messages over 40 connections take
        # about a minute, long enough to kill and start the service in the middle.
        count = 2000
        sink = self.start_sink(data_delay=1)
        svc = self.make_service(sink, **{"Sender Connections": "40"})
        cid = new_campaign_id()
        cno = svc.add_campaign(cid, 2, "killed service")
        self.end_senders_at_cleanup(cid)
        svc.start()
        sent = self.submit(svc, cid, range(count))
        self.assertTrue(wait_for(lambda: len(self.send_log(svc, cno)) >= 100, timeout=120, interval=0.2))
        svc.kill()
        self.assertEqual(len(sender_pids(cid)), 1, "the sender goes on without its service")
        svc.start()
        # The first poll of the new service has run when it logs that it started.
        done = wait_for(lambda: not self.queue_of(svc, cno) and not sender_pids(cid), timeout=600, interval=1)
        self.assertTrue(done, "%d rows left, senders %s" % (len(self.queue_of(svc, cno)), sender_pids(cid)))
        log = self.send_log(svc, cno)
        self.assertEqual(len(log), count)
        self.assertEqual({row[3] for row in log}, {"250"})
        self.assert_each_once_as_sent(sink, sent)

    def test_second_sender_started_by_hand_refuses_and_leaves_the_stop_signal_alone(self):
        sink = self.start_sink(data_delay=1)
        svc = self.make_service(sink, **{"Sender Connections": "2"})
        cid = new_campaign_id()
        cno = svc.add_campaign(cid, 2, "second sender")
        self.end_senders_at_cleanup(cid)
        svc.start()
        sent = self.submit(svc, cid, range(60))
        self.assertTrue(wait_for(lambda: len(self.send_log(svc, cno)) >= 2, timeout=120, interval=0.2))
        second = self.run_sender_by_hand(svc, cid, timeout=60)
        self.assertEqual(second.returncode, EXIT_CAMPAIGN_HELD, second.stderr)
        self.assertIn("is being sent by another sender", second.stderr)
        self.assertEqual(second.stderr.count("\n"), 1, second.stderr)
        self.assertIn("is being sent by another sender", self.sender_log(svc))
        # The running sender still hears its own stop request.
        svc.admin("command", "SMTP_STOP_SENDER", cid)
        self.assertTrue(wait_for(lambda: "Stop requested." in self.sender_log(svc), timeout=60, interval=0.2),
                        self.sender_log(svc))
        self.assertGreater(len(self.queue_of(svc, cno)), 0)
        # A later sender of the service delivers the rest; nothing twice.
        self.assertTrue(wait_for(lambda: not self.queue_of(svc, cno) and len(self.send_log(svc, cno)) == 60,
                                 timeout=300, interval=0.5))
        self.assert_each_once_as_sent(sink, sent)


class StoreMadeAgain(ExactlyOnceFixture):
    def test_rows_of_a_removed_store_are_reported_and_never_sent_with_new_content(self):
        sink = self.start_sink()
        svc = self.make_service(sink)
        cid = new_campaign_id()
        # Switched off: no sender runs until this test starts one.
        cno = int(svc.admin("add-campaign", "--off", cid, "2", "store made again").strip())
        svc.campaigns[cno] = cid
        svc.start()
        # Numbers of the same width, so that old and new records are alike in size.
        old = self.submit(svc, cid, range(10, 20))
        self.assertTrue(wait_for(lambda: len(self.queue_of(svc, cno)) == 10))
        shutil.rmtree(os.path.dirname(svc.store_path(cno)))
        new = self.submit(svc, cid, range(20, 30))
        self.assertTrue(wait_for(lambda: len(self.queue_of(svc, cno)) == 20))
        old_end = max(int(r.position) + int(r.length) for r in self.queue_of(svc, cno) if r.msgid in old)
        self.assertEqual(min(int(r.position) for r in self.queue_of(svc, cno) if r.msgid in new), old_end)
        self.assertIn("store lost", svc.activity_log())
        self.assertIn("recreated at offset %d" % old_end, svc.activity_log())

        # A sender delivers nothing of a campaign switched off, one run by hand neither: the
        # service stops, so that the campaign can be switched on for this sender alone.
        svc.stop()
        svc.admin("resume", str(cno))
        run = self.run_sender_by_hand(svc, cid)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.queue_of(svc, cno), [])
        log = self.send_log(svc, cno)
        by_rcpt = {row[2]: row for row in log}
        self.assertEqual(len(log), 20)
        for msgid, (rcpt, _) in old.items():
            self.assertEqual(by_rcpt[rcpt][3], "0", by_rcpt[rcpt])
            self.assertTrue(by_rcpt[rcpt][4].startswith("store lost"), by_rcpt[rcpt])
        for msgid, (rcpt, _) in new.items():
            self.assertEqual(by_rcpt[rcpt][3], "250", by_rcpt[rcpt])
        self.assert_each_once_as_sent(sink, new)
        text = self.sender_log(svc)
        self.assertEqual(text.count("store lost"), 10 + 1, text)  # each row, and the summary
        self.assertIn("10 store lost", text)
        events = [line.split("\t") for line in svc.admin("events").splitlines()]
        self.assertTrue(any(e[2] == "Store" and "store lost" in e[4] for e in events), events)


if __name__ == "__main__":
    unittest.main()
