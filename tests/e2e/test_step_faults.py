"""One durable step at a time made to fail, with the means the machine itself has, then made
to work again:

- the relay: the flush of a campaign's message store (its file is a character device, whose
  flush the kernel refuses), the commit of the queue rows (a deferred constraint that fails
  at COMMIT), the side file of an XDATA upload and of its release (a folder where the file
  must go), the removal of a secure-PDF job's file once its copies are stored (the file made
  immutable);
- the sender: the commit of its results (a deferred constraint on the send log).

What must hold every time: the client hears a temporary failure (451) for what was not
stored and nothing of it is queued; what was taken before or during the fault waits and
goes out when the step works again; in the end every message the client was told is taken
arrives exactly once per recipient, byte for byte, the ones resent after a 451 included.
"""
import base64
import glob
import os
import shutil
import signal
import subprocess
import time
import unittest
import uuid

from exactly_once import (ACKED, REFUSED, DeliveringService, Handed, Ledger, SmtpClient, XDATA_PASSWORD,
                          XDATA_USER, check, new_pdf_job, new_test_id, plain_message, send_pdf_job,
                          send_xdata_batch, xdata_record)
from kova_service import sender_pids, wait_for

NOT_STORED = "451 Requested action aborted"


def commit_fails(svc, table):
    """From now, every transaction that inserts into table fails at its COMMIT (the inserts
    themselves pass): each inserted row adds a row that a deferred foreign key refuses."""
    setup = ("CREATE TABLE IF NOT EXISTS e2e_gate (id INTEGER PRIMARY KEY);"
             "CREATE TABLE IF NOT EXISTS e2e_pass (gate INTEGER REFERENCES e2e_gate (id) "
             "DEFERRABLE INITIALLY DEFERRED);")
    # table is one of the fixed names of this file, never a value from elsewhere.
    if svc.engine == "sqlite":
        svc.execute_sql(setup + "CREATE TRIGGER e2e_commit_fails AFTER INSERT ON %s "
                        "BEGIN INSERT INTO e2e_pass VALUES (1); END;" % table)
    else:
        svc.execute_sql(setup + "CREATE OR REPLACE FUNCTION e2e_commit_fails() RETURNS trigger "
                        "LANGUAGE plpgsql AS $$BEGIN INSERT INTO e2e_pass VALUES (1); RETURN NULL; END$$;"
                        "CREATE TRIGGER e2e_commit_fails AFTER INSERT ON %s "
                        "FOR EACH ROW EXECUTE FUNCTION e2e_commit_fails();" % table)


def commit_works(svc, table):
    svc.execute_sql("DROP TRIGGER e2e_commit_fails;" if svc.engine == "sqlite"
                    else "DROP TRIGGER e2e_commit_fails ON %s;" % table)


def random_body(size):
    """Lines of base64 text of random bytes: about size bytes that hardly compress."""
    text = base64.b64encode(os.urandom(size * 3 // 4))
    return b"".join(text[i:i + 76] + b"\r\n" for i in range(0, len(text), 76))


def chattr(flag, path):
    return subprocess.run(["chattr", flag, path], capture_output=True, text=True)


class XdataSession:
    """An XDATA client session that reports each answer, so that a test can act between the
    PUT and the body."""

    def __init__(self, port):
        self.client = SmtpClient(port)
        self.client._connect()
        for line, want in ((b"AUTH LOGIN", 334), (base64.b64encode(XDATA_USER.encode()), 334),
                           (base64.b64encode(XDATA_PASSWORD.encode()), 235)):
            code, text = self.client._command(line)
            if code != want:
                raise AssertionError("XDATA login: %s" % text)

    def upload(self, key, handed_list, before_body=None):
        """(answer to PUT, answer to the body), each (code, text)."""
        body = b"".join(xdata_record("sender@example.com", r, h.content) for h in handed_list
                        for r in h.recipients)
        put = self.client._command(b"XDATA PUT: %s %d" % (key.encode(), len(body)))
        if put[0] != 354:
            return put, None
        if before_body:
            before_body()
        self.client.sock.sendall(body)
        return put, self.client._reply()

    def release(self, key):
        return self.client._command(b"XDATA CMPL: %s" % key.encode())

    def close(self):
        self.client.close()


class Fixture(unittest.TestCase):
    def delivering(self, **args):
        d = DeliveringService(**args)
        self.addCleanup(d.cleanup)
        return d

    def assert_delivered_once(self, d, handed, title):
        deliveries = d.wait_drained(sum(len(h.recipients) for h in handed if h.outcome == ACKED))
        report = check(handed, deliveries, d.line_ends)
        print("%s: %s" % (title, report.summary()))
        if not report.ok or report.acknowledged == 0:
            self.fail("%s\n%s\n%s" % (title, report.text(), d.diagnostics()))

    def wait_log(self, d, prefix, text, before, timeout=60):
        """Waits until the log (activity when prefix is empty) holds text more often than
        before; the count."""
        def count():
            return d.svc.log_text(prefix).count(text)
        if not wait_for(lambda: count() > before, timeout=timeout, interval=0.2):
            self.fail("awaited %r in the %s log more than %d times, seen %d times\n%s"
                      % (text, prefix or "activity", before, count(), d.diagnostics()))
        return count()


class RelayStepFaults(Fixture):
    def smtp_messages(self, d, count, size=200):
        return [Handed("smtp", test_id, ["%s-%d@example.com" % (test_id, k) for k in range(2)],
                       plain_message(test_id, d.campaign_id, random_body(size)))
                for test_id in (new_test_id("step") for _ in range(count))]

    def send_smtp(self, d, messages):
        client = SmtpClient(d.svc.port)
        for h in messages:
            client.send(h)
        client.close()
        return messages

    def resent(self, messages):
        """The same messages handed again, as a client does after a 451."""
        return [Handed(h.way, h.test_id, h.recipients, h.content) for h in messages]

    def test_store_flush_and_row_commit_fail_then_work(self):
        # (step, what the system error log shows of the fault, make it, mend it)
        def device_store(d):
            store = d.svc.store_path(d.cnos[0])
            os.makedirs(os.path.dirname(store), exist_ok=True)
            os.symlink("/dev/null", store)

        cases = [
            ("store flush", "Invalid argument", device_store,
             lambda d: os.remove(d.svc.store_path(d.cnos[0]))),
            ("row commit", "FOREIGN KEY", lambda d: commit_fails(d.svc, "SendQueue"),
             lambda d: commit_works(d.svc, "SendQueue")),
        ]
        for step, evidence, make, mend in cases:
            with self.subTest(step):
                d = self.delivering()
                d.svc.start()
                errors_before = d.svc.log_text("SysErr").upper().count(evidence.upper())
                make(d)
                # Mail over SMTP while the step fails: each message is refused for now.
                refused = self.send_smtp(d, self.smtp_messages(d, 3))
                self.assertEqual([(h.outcome, h.detail[:len(NOT_STORED)]) for h in refused],
                                 [(REFUSED, NOT_STORED)] * 3, [h.detail for h in refused])
                self.assertGreater(d.svc.log_text("SysErr").upper().count(evidence.upper()), errors_before,
                                   "the fault is not the one this case makes\n" + d.diagnostics())
                # A batch uploaded and released meanwhile is taken (its file holds it) and waits.
                batch = [Handed("xdata", t, [t + "@example.com"], plain_message(t, d.campaign_id))
                         for t in (new_test_id("xstep") for _ in range(3))]
                failures = d.svc.log_text("SysErr").count("\n")
                send_xdata_batch(d.svc.port, batch)
                self.assertEqual([h.outcome for h in batch], [ACKED] * 3, batch[0].detail)
                self.assertTrue(wait_for(lambda: d.svc.log_text("SysErr").count("\n") > failures, timeout=60),
                                "the released batch was not tried while the step fails\n" + d.diagnostics())
                self.assertEqual(d.queued(), [], "rows were queued while the %s fails" % step)
                mend(d)
                again = self.send_smtp(d, self.resent(refused))
                self.assertEqual([h.detail for h in again], [None] * 3)
                # The messages refused at first count as their second sending.
                self.assert_delivered_once(d, batch + again, step)

    def xdata_upload_folder(self, d):
        return os.path.join(d.svc.folder, "TempFiles", "SMTPR")

    def side_file_blocker(self, d, upload):
        """A folder where the side file of the upload is first written: the side file cannot be."""
        blocker = "%s.xkey.new.%d" % (upload[:-len(".xdat")], d.svc.proc.pid)
        os.mkdir(blocker)
        return blocker

    def test_xdata_side_file_cannot_be_written_then_can(self):
        d = self.delivering()
        d.svc.start()
        folder = self.xdata_upload_folder(d)
        # Messages big enough for the upload to go to its file as it comes: the file is
        # there after the PUT, so its side file's place is known before the body.
        messages = [Handed("xdata", t, [t + "@example.com"], plain_message(t, d.campaign_id, random_body(600000)))
                    for t in (new_test_id("side") for _ in range(3))]
        blockers = []

        def block_side_file():
            uploads = wait_for(lambda: glob.glob(os.path.join(folder, "*.xdat")), timeout=30)
            self.assertEqual(len(uploads or []), 1, "awaited the upload's file after the PUT: %s"
                             % os.listdir(folder))
            blockers.append(self.side_file_blocker(d, uploads[0]))

        # The upload's own side file.
        session = XdataSession(d.svc.port)
        put, stored = session.upload("side-" + uuid.uuid4().hex, messages, block_side_file)
        session.close()
        self.assertEqual(put[0], 354, put[1])
        self.assertTrue(stored[1].startswith("451 Requested action aborted: upload not stored"), stored[1])
        self.assertEqual(sorted(os.listdir(folder)), [os.path.basename(blockers[0])],
                         "an upload answered 451 left files behind")
        os.rmdir(blockers.pop())

        # The same batch again: taken; then its release, whose side file cannot be written.
        key = "side-" + uuid.uuid4().hex
        session = XdataSession(d.svc.port)
        put, stored = session.upload(key, messages)
        self.assertEqual((put[0], stored[0]), (354, 250), stored[1])
        uploads = glob.glob(os.path.join(folder, "*.xdat"))
        self.assertEqual(len(uploads), 1, os.listdir(folder))
        blocker = self.side_file_blocker(d, uploads[0])
        released = session.release(key)
        self.assertEqual(released[0], 451, released[1])
        self.assertIn("release not stored", released[1])
        os.rmdir(blocker)
        # The client sends the release again, as told.
        released = session.release(key)
        session.close()
        self.assertEqual(released[0], 250, released[1])
        for h in messages:
            h.answer(ACKED)
        self.assert_delivered_once(d, messages, "XDATA side file")
        self.assertTrue(wait_for(lambda: not os.listdir(folder), timeout=30),
                        "the queued upload's files are left: %s" % os.listdir(folder))

    def test_pdf_job_file_cannot_be_removed_then_can(self):
        if os.geteuid() != 0 or not shutil.which("chattr"):
            self.skipTest("making a file immutable needs root and chattr")
        d = self.delivering()
        d.svc.start()
        ledger = Ledger()
        h, body = new_pdf_job(ledger, d.campaign_id, 3)
        # The queue is locked until the job's file is immutable, so its copies cannot be
        # stored (and the file removed) before.
        lock = d.svc.hold_queue_lock()
        try:
            send_pdf_job(d.svc.port, h, body)
            self.assertEqual((h.outcome, h.detail), (ACKED, None))
            jobs = glob.glob(os.path.join(d.svc.folder, "SecurePDF", "*.pdat"))
            self.assertEqual(len(jobs), 1, "awaited the job's file after its 250")
            made = chattr("+i", jobs[0])
            if made.returncode != 0:
                self.skipTest("the file system takes no immutable files: " + made.stderr.strip())
            self.addCleanup(chattr, "-i", jobs[0])
        finally:
            lock.release()
        deliveries = d.wait_drained(3)
        self.assertEqual(len(deliveries), 3, d.diagnostics())
        self.wait_log(d, "SysErr", "CSecurePdfMail::RemoveJob", 0)
        time.sleep(3)  # a pass or two of the relay worker: the job is not done again
        self.assertTrue(os.path.exists(jobs[0]))
        self.assertEqual(len(d.deliveries()), 3, "the job was done again while its file stayed")
        chattr("-i", jobs[0])
        self.assertTrue(wait_for(lambda: not os.path.exists(jobs[0]), timeout=60),
                        "the job's file is still there a minute after it could be removed\n" + d.diagnostics())
        # Nor at the next start, when its file would be found again.
        d.svc.stop()
        d.svc.start()
        self.assert_delivered_once(d, ledger.all(), "secure-PDF job file")


class SenderStepFaults(Fixture):
    KEPT = "until they are committed; their rows are not sent again"

    def test_result_commit_fails_then_works(self):
        # (case, what happens to the sender while its results cannot be committed)
        for case, kill in (("the commit works again while the sender tries it", False),
                           ("the sender is killed; the next one commits what it kept", True)):
            with self.subTest(case):
                # One connection: the one message it delivered is all that waits for a result.
                d = self.delivering(campaigns_off=True, file_settings={"Sender Connections": "1",
                                                                       "Sender Lease Seconds": "6"})
                d.svc.start()
                ledger = Ledger()
                client = SmtpClient(d.svc.port)
                for _ in range(4):
                    test_id = new_test_id("res")
                    client.send(ledger.add(Handed("smtp", test_id, [test_id + "@example.com"],
                                                  plain_message(test_id, d.campaign_id))))
                client.close()
                self.assertEqual(ledger.count(ACKED), 4, ledger.all())
                table = "SendLog_%d" % d.cnos[0]
                commit_fails(d.svc, table)
                d.svc.execute_sql("UPDATE Campaign SET c_on = 1 WHERE c_type = 2 AND c_on = 0")
                kept = wait_for(lambda: self.KEPT in d.sender_log(), timeout=120, interval=0.3)
                self.assertTrue(kept, "awaited the sender keeping its results\n" + d.diagnostics())
                self.assertTrue(wait_for(lambda: d.deliveries(), timeout=30),
                                "awaited the message whose result is kept at the smart host")
                time.sleep(2)  # a second message would be there by now
                self.assertEqual(len(d.deliveries()), 1, "the sender went on while its result waits")
                self.assertEqual(len(d.queued()), 4, "a row went while its result was not committed")
                if kill:
                    for pid in sender_pids(d.svc.conf):
                        os.kill(pid, signal.SIGKILL)
                    self.assertTrue(wait_for(lambda: not sender_pids(d.svc.conf), timeout=30),
                                    "the killed sender is still there: %s" % sender_pids(d.svc.conf))
                else:
                    time.sleep(3)  # a retry or two fail
                commit_works(d.svc, table)
                self.assert_delivered_once(d, ledger.all(), case)
                log = [line.split("\t") for line in d.svc.admin("sendlog", str(d.cnos[0])).splitlines()]
                self.assertEqual(sorted(row[2] for row in log), sorted(h.recipients[0] for h in ledger.all()),
                                 "the send log has not one row per message")
                journal = os.path.join(os.path.dirname(d.svc.store_path(d.cnos[0])), "results.pending")
                self.assertFalse(os.path.exists(journal), "kept results are left after they were committed")
                if kill:
                    self.assertIn("that an earlier sender kept were committed", d.sender_log())


if __name__ == "__main__":
    unittest.main()
