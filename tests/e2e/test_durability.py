"""A client that got 250 for a message never loses it, whatever goes wrong around the
service: a database that cannot be written for a while, a campaign folder removed under
it, SIGKILL, a stop in the middle of traffic, a store write that fails part-way, a full
disk, a stop while the database is locked.

Every message carries its own X-KOVA-MsgID, so its queue rows are found by their msgid.
Each test counts the answers per message and, with the service stopped, checks that every
message that got 250 has one row per recipient and that each of its rows points at a
store record that inflates to exactly the message sent. A message that got a 4xx or no
answer may or may not be there; how many are is printed.
"""
import base64
import collections
import errno
import os
import resource
import shutil
import signal
import smtplib
import subprocess
import threading
import time
import unittest
import uuid
import zlib

from kova_service import NO_CAMPAIGN, KovaService, StoreError, queue_inserts_refused, wait_for

SENDER = "sender@example.com"
RECIPIENTS = ("r1@example.com", "r2@example.com")
# How long a client waits for any one answer: a service that holds a DATA answer until
# its rows are committed may wait out a locked database first.
REPLY_TIMEOUT = 120
# The fault of the database tests lasts this long.
FAULT_SECONDS = 5


class Sent:
    """One message and the answer its DATA got: 250, another code, or None for none
    (the connection failed or closed first)."""

    def __init__(self, message, msgid, recipients=RECIPIENTS):
        self.message = message
        self.msgid = msgid
        self.recipients = recipients
        self.code = None
        self.reply = None
        self.began = None
        self.ended = None
        self.connected = False  # whether a connection to the service was there to send on


def random_text(size):
    """About size bytes of base64 lines of random bytes: hardly compressible, never a
    line that begins with a dot."""
    text = base64.b64encode(os.urandom(size * 3 // 4)).decode()
    return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))


def as_sent(message):
    """What the client sends between DATA and the final dot, and so what the service
    stores: smtplib ends the last line with CR LF when the message does not."""
    return message if message.endswith(b"\r\n") else message + b"\r\n"


def new_message(body_size=200):
    msgid = "{%s}" % str(uuid.uuid4()).upper()
    # With a Date the service adds nothing: the store holds exactly these bytes.
    text = ("Date: Thu, 3 Dec 2026 10:00:00 +0900\r\nFrom: a@example.com\r\nTo: b@example.com\r\n"
            "Subject: durability " + msgid + "\r\nX-KOVA-MsgID: " + msgid + "\r\n\r\n"
            + random_text(body_size))
    return Sent(text.encode(), msgid)


class Session:
    """One SMTP client connection, opened again after any answer but 250."""

    def __init__(self, port):
        self.port = port
        self.smtp = None

    def send(self, sent):
        sent.began = time.monotonic()
        code, reply = None, None
        try:
            if self.smtp is None:
                self.smtp = smtplib.SMTP("127.0.0.1", self.port, timeout=REPLY_TIMEOUT)
                self.smtp.ehlo("client.example")
            sent.connected = True
            code, reply = self.smtp.mail(SENDER)
            for recipient in sent.recipients:
                if code != 250:
                    break
                code, reply = self.smtp.rcpt(recipient)
            if code == 250:
                code, reply = self.smtp.data(sent.message)
        except smtplib.SMTPResponseException as e:
            code, reply = e.smtp_code, e.smtp_error
        except (smtplib.SMTPException, OSError) as e:
            code, reply = None, repr(e)
        sent.code, sent.reply = code, reply
        sent.ended = time.monotonic()
        if code != 250:
            self.close()
        return code

    def close(self):
        if self.smtp is not None:
            try:
                self.smtp.close()
            except OSError:
                pass
            self.smtp = None


def send_each(port, messages):
    """Sends the messages one after another over one client; they come back answered."""
    session = Session(port)
    try:
        for sent in messages:
            session.send(sent)
    finally:
        session.close()
    return messages


class MailFlow:
    """Parallel sessions, each sending new messages one after another until it has sent
    per_session of them or the flow is stopped."""

    def __init__(self, port, sessions, per_session, pause=0.0, body_size=200):
        self.port = port
        self.per_session = per_session
        self.pause = pause
        self.body_size = body_size
        self.sent = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(sessions)]

    def start(self):
        for thread in self.threads:
            thread.start()
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _run(self):
        session = Session(self.port)
        try:
            for _ in range(self.per_session):
                if self.stopping.is_set():
                    break
                sent = new_message(self.body_size)
                with self.lock:
                    self.sent.append(sent)
                session.send(sent)
                if not sent.connected:
                    break  # the service is gone: a session does not knock on its door
                if self.pause:
                    self.stopping.wait(self.pause)
        finally:
            session.close()

    def answered(self, since=None, code=None):
        """How many messages (begun at or after since) have their answer (that code)."""
        with self.lock:
            return sum(1 for s in self.sent if s.ended is not None and (since is None or s.began >= since)
                       and (code is None or s.code == code))

    def accepted(self):
        return self.answered(code=250)

    def wait_done(self, timeout=300):
        for thread in self.threads:
            thread.join(timeout)
        return not any(thread.is_alive() for thread in self.threads)

    def stop(self):
        self.stopping.set()
        # A session waits for its answer at most REPLY_TIMEOUT per command.
        if not self.wait_done(REPLY_TIMEOUT * 4):
            raise AssertionError("client sessions did not end")
        return list(self.sent)


def file_size_limit(limit):
    """A preexec_fn: files the service writes stop growing at limit bytes, and a write
    beyond it fails with EFBIG instead of ending the process by SIGXFSZ."""
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return apply


class DurabilityTest(unittest.TestCase):
    def service(self):
        svc = KovaService()
        self.addCleanup(svc.cleanup)
        return svc

    def check_no_loss(self, svc, sent, title, eligible=None):
        """With the service stopped or idle: every eligible message that got 250 has one
        row per recipient, and every row of an eligible message points at one whole
        record holding exactly that message. Prints the counts."""
        eligible = eligible or (lambda s: True)
        by_msgid = {s.msgid: s for s in sent}
        rows = collections.defaultdict(list)
        problems = []
        for row in svc.queue_rows():
            msgid = row.msgid.upper()
            if msgid not in by_msgid:
                problems.append("a row of no message sent here: %r" % (row,))
            else:
                rows[msgid].append(row)
        counts = collections.Counter()
        for s in sent:
            if not eligible(s):
                counts["not judged"] += 1
                continue
            kind = "250" if s.code == 250 else ("no answer" if s.code is None else "refused %d" % s.code)
            found = rows.get(s.msgid, [])
            counts["%s, stored" % kind if found else "%s, not stored" % kind] += 1
            for row in found:
                try:
                    if svc.stored_message(row) != as_sent(s.message):
                        problems.append("%s: the row at %s holds another message" % (s.msgid, row.position))
                except (StoreError, OSError) as e:
                    problems.append("%s (answer %s): %s" % (s.msgid, s.code, e))
            if found and s.code is not None and s.code != 250:
                problems.append("%s was answered %d but is queued: the client's resend doubles it"
                                % (s.msgid, s.code))
            if s.code == 250 and sorted(r.recipient for r in found) != sorted(s.recipients):
                problems.append("%s got 250 but has rows for %s, not %s"
                                % (s.msgid, sorted(r.recipient for r in found), sorted(s.recipients)))
        summary = "%s: %s" % (title, ", ".join("%s %d" % item for item in sorted(counts.items())))
        print(summary)
        if problems:
            errors = [line for line in svc.log_text("SysErr").splitlines() if line.strip()]
            self.fail("%s\n%d problem(s), the first ones:\n%s\n--- the system error log ends:\n%s"
                      % (summary, len(problems), "\n".join(problems[:10]), "\n".join(errors[-8:])))
        return counts

    # -- cases -----------------------------------------------------------------------------

    def test_database_unwritable_for_a_while(self):
        faults = [("queue write lock held by another connection", lambda svc: svc.hold_queue_lock()),
                  ("queue rows refused with an error", queue_inserts_refused)]
        for name, fault in faults:
            with self.subTest(name):
                svc = self.service().start()
                with MailFlow(svc.port, sessions=3, per_session=100, pause=0.1) as flow:
                    self.assertTrue(wait_for(lambda: flow.accepted() >= 10, timeout=60),
                                    "no mail flows before the fault")
                    with fault(svc):
                        time.sleep(FAULT_SECONDS)
                    released = time.monotonic()
                    self.assertTrue(wait_for(lambda: flow.answered(since=released) >= 15, timeout=REPLY_TIMEOUT),
                                    "mail stopped flowing after the fault")
                sent = flow.stop()
                svc.stop()
                self.check_no_loss(svc, sent, name)
                after = [s for s in sent if s.began >= released]
                self.assertEqual([s.code for s in after if s.code != 250], [],
                                 "messages begun after the fault ended were not accepted")

    def test_campaign_folder_removed_while_mail_flows(self):
        svc = self.service().start()
        campaigns = svc.campaign_folder
        with MailFlow(svc.port, sessions=3, per_session=100, pause=0.1) as flow:
            self.assertTrue(wait_for(lambda: flow.accepted() >= 10, timeout=60), "no mail flows")
            for _ in range(2):
                shutil.rmtree(campaigns, ignore_errors=True)
                removed = time.monotonic()
                time.sleep(0.5)
            self.assertTrue(wait_for(lambda: flow.answered(since=removed) >= 15, timeout=REPLY_TIMEOUT),
                            "mail stopped flowing after the folder was removed")
        sent = flow.stop()
        later = send_each(svc.port, [new_message() for _ in range(5)])
        svc.stop()
        # The records written before the removal went with the folder: only the messages
        # begun after it are judged.
        self.check_no_loss(svc, sent + later, "campaign folder removed",
                           eligible=lambda s: s.began >= removed)
        self.assertEqual([s.code for s in later], [250] * len(later), [s.reply for s in later])
        self.assertTrue(os.path.isfile(os.path.join(campaigns, NO_CAMPAIGN, "messages.mqe")))

    def test_sigkill_under_load_then_restart(self):
        svc = self.service().start()
        with MailFlow(svc.port, sessions=4, per_session=100, body_size=2000) as flow:
            self.assertTrue(wait_for(lambda: flow.accepted() >= 40, timeout=120), "no mail flows")
            svc.kill()
        sent = flow.stop()
        # Started again on the same folder and database, it takes mail as before.
        svc.start()
        after = send_each(svc.port, [new_message() for _ in range(3)])
        svc.stop()
        self.check_no_loss(svc, sent + after, "SIGKILL under load")
        self.assertEqual([s.code for s in after], [250] * len(after), [s.reply for s in after])

    def test_stop_at_a_burst_of_parallel_mail(self):
        # (case, sessions, messages each, when the stop comes)
        cases = [("stop right after the burst", 6, 15, "after"),
                 ("stop in the middle of the burst", 6, 60, "during")]
        for name, sessions, each, when in cases:
            with self.subTest(name):
                svc = self.service().start()
                with MailFlow(svc.port, sessions=sessions, per_session=each) as flow:
                    if when == "after":
                        self.assertTrue(flow.wait_done(), "the burst did not end")
                    else:
                        self.assertTrue(wait_for(lambda: flow.accepted() >= 30, timeout=120), "no mail flows")
                    svc.stop()
                sent = flow.stop()
                self.check_no_loss(svc, sent, name)
                if when == "after":
                    self.assertEqual([s.code for s in sent if s.code != 250], [],
                                     "a burst without a fault was not accepted whole")
                    # The stop reports where the stored mail spent its time.
                    self.assertRegex(svc.activity_log(),
                                     r"1,2,Relay stage times: %d messages in \d+ batches; average per "
                                     r"message in us: check \d+ wait \d+ write \d+ flush \d+ "
                                     r"commit \d+ answer \d+\r\n" % (sessions * each))

    def test_store_write_fails_part_way(self):
        # Big messages of random text and small ones: the fifth big one no longer fits
        # under the file size limit, a small one after it still does.
        big = [new_message(160000) for _ in range(6)]
        small = [new_message(200) for _ in range(2)]
        sizes = [len(zlib.compress(s.message)) for s in big]
        limit = sum(sizes[:4]) + sizes[4] // 2
        messages = big[:5] + [small[0], big[5], small[1]]
        expected = [250] * 4 + [451, 250, 451, 250]

        svc = self.service()
        svc.start(preexec_fn=file_size_limit(limit))
        send_each(svc.port, messages)
        svc.stop()
        self.check_no_loss(svc, messages, "store file limited to %d bytes" % limit)

        rows = svc.queue_rows()
        store = svc.store_path(0)
        end = max(int(r.position) + int(r.length) for r in rows) if rows else 0
        self.assertEqual(os.path.getsize(store), end,
                         "the store does not end where its last record ends: part of a record is left")
        self.assertEqual([s.code for s in messages], expected, [s.reply for s in messages])

    def test_disk_full(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs as the campaign folder needs root")
        svc = self.service()
        campaigns = svc.campaign_folder
        os.makedirs(campaigns, exist_ok=True)
        out = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", campaigns],
                             capture_output=True, text=True)
        if out.returncode != 0:
            self.skipTest("cannot mount a tmpfs as the campaign folder: " + out.stderr.strip())
        def unmount():
            if subprocess.run(["umount", campaigns], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", campaigns], capture_output=True)

        # Cleanups run last first: the service lets go of its files before the unmount.
        self.addCleanup(unmount)
        self.addCleanup(svc.stop)
        svc.start()

        first = send_each(svc.port, [new_message()])
        filler = os.path.join(campaigns, "filler")
        with open(filler, "wb", buffering=0) as f:
            for chunk in (65536, 1):
                try:
                    while True:
                        f.write(b"\0" * chunk)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
        # Records of several pages each, so that none fits into what is left of a page.
        refused = send_each(svc.port, [new_message(20000) for _ in range(3)])
        os.remove(filler)
        later = send_each(svc.port, [new_message(20000) for _ in range(3)])
        svc.stop()
        everything = first + refused + later
        self.check_no_loss(svc, everything, "disk full")
        self.assertEqual([s.code for s in first + later], [250] * 4, [s.reply for s in first + later])
        self.assertEqual([s.code for s in refused if not (s.code and 400 <= s.code < 500)], [],
                         "the full disk was not answered with 4xx: %s" % [s.reply for s in refused])

    def test_stop_while_database_locked(self):
        svc = self.service().start()
        warm = send_each(svc.port, [new_message() for _ in range(3)])
        lock = svc.hold_queue_lock()
        flow = MailFlow(svc.port, sessions=4, per_session=3)
        ended = False
        try:
            flow.start()
            # The sessions are in their DATA, or done with it, before the stop comes.
            time.sleep(2)
            stop_asked = time.monotonic()
            svc.request_stop()
            try:
                svc.proc.wait(timeout=60)
                ended = True
            except subprocess.TimeoutExpired:
                pass
            stop_took = time.monotonic() - stop_asked
        finally:
            # Released before the sessions are waited for, which may be waiting for it.
            lock.release()
            sent = flow.stop()
        if not ended:
            svc.stop(timeout=120)
        print("the stop took %.1f s%s" % (stop_took, "" if ended else " and was still going"))
        self.check_no_loss(svc, warm + sent, "stop while the database is locked")
        self.assertTrue(ended, "the stop did not end within 60 s while the database was locked")
        waiting = [s for s in sent if s.began < stop_asked]
        # Each waiting client hears what became of its message: 250 when it is stored, a
        # temporary failure when it is not (check_no_loss holds the service to that).
        self.assertEqual([(s.code, s.reply) for s in waiting if not (s.code == 250 or 400 <= (s.code or 0) < 500)],
                         [], "sessions waiting at the stop got neither 250 nor a temporary failure")


if __name__ == "__main__":
    unittest.main()
