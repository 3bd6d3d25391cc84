"""Exactly-once delivery checked end to end, for every way into the queue.

Every message a test hands to the service carries an identifier of its own (an X-Test-Id
header; the copies of a secure-PDF job are told apart by their recipients, each of a
single job) and is recorded here with what the service answered:

- ACKED: the client was told the message is taken (250; for database mail, the row was
  committed; for an XDATA batch, 250 to its upload and to its release);
- REFUSED: the client was told it is not (4xx, 5xx, 421), or the message never reached
  the service whole: it must never be delivered;
- UNKNOWN: the client got no answer once the message was whole on the service's side:
  it may be delivered once, never twice.

check() takes those and what the smart host received and counts, per message and
recipient: lost (acknowledged, never delivered), duplicated (delivered more than once),
refused but delivered, changed (delivered bytes that differ from what was sent, less the
lines the service adds by design) and stray (delivered, never sent). What the host should
receive is what the client sent, except:
- a message without a Date: field gets one, in front, from the service;
- a message that does not end with a line end gets CR LF (the DATA of the smart host
  ends with one);
- smtp-sink's dumps (SmtpSink) hold LF line ends, so they are compared with LF line ends.
The sender adds no line of its own.

The clients here (SMTP over a raw socket, XDATA, database rows, PDATA) record the outcome
of each message; DeliveringService runs a service whose sender delivers to a smart host.
"""
import base64
import collections
import email
import email.policy
import os
import re
import socket
import struct
import subprocess
import threading
import time
import uuid
import zlib

from kova_service import BIN_DIR, KovaService, wait_for
from smtp_sink import RawSmtpSink, SmtpSink, as_dumped

ACKED, REFUSED, UNKNOWN = "acknowledged", "refused", "unknown"
SENDER = "sender@example.com"
XDATA_USER, XDATA_PASSWORD = "loader", "xdata pass"
# Long enough for an answer that waits out a locked database and a stop.
REPLY_TIMEOUT = 90


def new_test_id(prefix="t"):
    return "%s-%s" % (prefix, uuid.uuid4().hex)


def recipient_key(address):
    """A recipient as the queue tells recipients apart: the local part as given, the
    domain without regard to letter case."""
    local, at, domain = address.rpartition("@")
    return (local + at + domain.lower()) if at else address


def plain_message(test_id, campaign_id=None, body=None, dated=True, extra_headers=b""):
    """A message that names its test identifier (and campaign); body is what follows the
    empty line after the header (None: a few lines of its own, ending with CR LF)."""
    head = b""
    if dated:
        head += b"Date: Thu, 3 Dec 2026 10:00:00 +0900\r\n"
    head += b"From: shop@example.com\r\nTo: list@example.com\r\n"
    if campaign_id:
        head += b"X-KOVA-Campaign: " + campaign_id.encode() + b"\r\n"
    head += b"Subject: exactly once " + test_id.encode() + b"\r\nX-Test-Id: " + test_id.encode() + b"\r\n"
    head += extra_headers
    if body is None:
        body = b"line one of " + test_id.encode() + b"\r\n.\r\nlast line\r\n"
    return head + b"\r\n" + body


# ---------------------------------------------------------------------------------------
# What was handed to the service

class Handed:
    """One message handed to the service by some way in (way: smtp, xdata, dbmail, pdf)."""

    def __init__(self, way, test_id, recipients, content=None, matches=None):
        self.way = way
        self.test_id = test_id
        # Recipients as the queue counts them: one per key, the first spelling kept.
        self.recipients = list(collections.OrderedDict((recipient_key(r), r) for r in recipients).values())
        self.content = content    # the exact bytes sent, or None when matches judges
        self.matches = matches    # callable(delivered bytes, line_ends) -> None or what differs
        self.outcome = None
        self.detail = None
        self.began = time.monotonic()
        self.ended = None

    def answer(self, outcome, detail=None):
        self.outcome = outcome
        self.detail = detail
        self.ended = time.monotonic()

    def __repr__(self):
        return "<%s %s %s %s>" % (self.way, self.test_id, self.outcome, self.detail)


class Ledger:
    """Every message handed over in a test, safe to add to from several threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, handed):
        with self.lock:
            self.items.append(handed)
        return handed

    def all(self):
        with self.lock:
            return list(self.items)

    def count(self, outcome=None, way=None):
        with self.lock:
            return sum(1 for h in self.items if (outcome is None or h.outcome == outcome)
                       and (way is None or h.way == way))

    def units(self, outcome=ACKED):
        """Messages times recipients with that outcome."""
        with self.lock:
            return sum(len(h.recipients) for h in self.items if h.outcome == outcome)


# ---------------------------------------------------------------------------------------
# The check

_DATE_LINE = re.compile(rb"^Date: [^\r\n]+\r?\n")
_TEST_ID = re.compile(rb"^X-Test-Id:[ \t]*(\S+)\r?$", re.IGNORECASE | re.MULTILINE)


def header_section(data):
    for end in (b"\r\n\r\n", b"\n\n"):
        at = data.find(end)
        if at >= 0:
            return data[:at + len(end) // 2]
    return data


def has_date(content):
    return re.search(rb"(?im)^Date:", header_section(content)) is not None


def expected_at_host(content, line_ends="exact"):
    """What the smart host should receive for content sent, before a Date line is added."""
    expected = content if content.endswith(b"\r\n") else content + b"\r\n"
    return as_dumped(expected) if line_ends == "lf" else expected


def content_difference(handed, delivered, line_ends):
    """None when delivered is what handed should arrive as, else a short description."""
    if handed.matches is not None:
        return handed.matches(delivered, line_ends)
    received = delivered
    if not has_date(handed.content):
        match = _DATE_LINE.match(received)
        if not match:
            return "no Date line was added in front: %r" % received[:80]
        received = received[match.end():]
    expected = expected_at_host(handed.content, line_ends)
    if received == expected:
        return None
    at = next((i for i in range(min(len(received), len(expected))) if received[i] != expected[i]),
              min(len(received), len(expected)))
    return ("%d bytes instead of %d, first difference at %d: sent %r, received %r"
            % (len(received), len(expected), at, expected[max(0, at - 20):at + 30], received[max(0, at - 20):at + 30]))


class Report:
    FIELDS = ("acknowledged", "refused", "unknown", "delivered", "lost", "duplicated", "refused_delivered",
              "unknown_delivered", "changed", "stray")

    def __init__(self):
        self.counts = collections.Counter({name: 0 for name in self.FIELDS})
        self.problems = []

    def __getattr__(self, name):
        if name in Report.FIELDS:
            return self.counts[name]
        raise AttributeError(name)

    @property
    def ok(self):
        return not (self.lost or self.duplicated or self.refused_delivered or self.changed or self.stray)

    def summary(self):
        return ", ".join("%s %d" % (name.replace("_", " "), self.counts[name]) for name in self.FIELDS)

    def text(self, limit=12):
        lines = [self.summary()]
        if self.problems:
            lines.append("%d problem(s), the first ones:" % len(self.problems))
            lines += ["  " + p for p in self.problems[:limit]]
        return "\n".join(lines)


def check(handed, deliveries, line_ends="exact"):
    """The Report of handed (Handed items) against deliveries, (recipient, bytes) as the
    smart host received them; line_ends "lf" for smtp-sink's dumps."""
    report = Report()
    by_id = {}
    by_recipient = {}
    for h in handed:
        by_id[h.test_id] = h
        if h.way == "pdf":
            for r in h.recipients:
                by_recipient[recipient_key(r)] = h
    delivered = collections.defaultdict(list)
    for recipient, data in deliveries:
        report.counts["delivered"] += 1
        match = _TEST_ID.search(header_section(data))
        h = by_id.get(match.group(1).decode(errors="replace")) if match else None
        if h is None:
            h = by_recipient.get(recipient_key(recipient or ""))
        if h is None or recipient_key(recipient or "") not in {recipient_key(r) for r in h.recipients}:
            report.counts["stray"] += 1
            report.problems.append("delivered to %s, sent by no test: %r" % (recipient, data[:120]))
            continue
        delivered[h.test_id, recipient_key(recipient)].append(data)
    for h in handed:
        for r in h.recipients:
            copies = delivered.get((h.test_id, recipient_key(r)), [])
            what = "%s %s to %s (%s%s)" % (h.way, h.test_id, r, h.outcome, ": %s" % h.detail if h.detail else "")
            if h.outcome == ACKED:
                report.counts["acknowledged"] += 1
                if not copies:
                    report.counts["lost"] += 1
                    report.problems.append("lost: " + what)
                elif len(copies) > 1:
                    report.counts["duplicated"] += len(copies) - 1
                    report.problems.append("delivered %d times: %s" % (len(copies), what))
            elif h.outcome == UNKNOWN:
                report.counts["unknown"] += 1
                if copies:
                    report.counts["unknown_delivered"] += 1
                if len(copies) > 1:
                    report.counts["duplicated"] += len(copies) - 1
                    report.problems.append("delivered %d times: %s" % (len(copies), what))
            else:
                report.counts["refused"] += 1
                if copies:
                    report.counts["refused_delivered"] += 1
                    report.problems.append("refused, yet delivered %d times: %s" % (len(copies), what))
            for data in copies:
                difference = content_difference(h, data, line_ends)
                if difference:
                    report.counts["changed"] += 1
                    report.problems.append("changed: %s: %s" % (what, difference))
    return report


def check_stored(svc, handed):
    """The Report of handed against the service's queue: each row's record read from its
    store stands for one delivery (for tests without a sender)."""
    copies = []
    for row in svc.queue_rows():
        # The sender ends a record without a line end with one: the host gets that.
        record = svc.stored_message(row)
        copies.append((row.recipient, record if record.endswith(b"\r\n") else record + b"\r\n"))
    return check(handed, copies, "exact")


# ---------------------------------------------------------------------------------------
# SMTP

def dot_stuffed(content):
    """content as it travels after DATA, final dot line included; content ends with CR LF."""
    assert content.endswith(b"\r\n"), "SMTP content ends with a line end"
    lines = content.split(b"\r\n")[:-1]
    return b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n" for line in lines) + b".\r\n"


class SmtpClient:
    """One SMTP session over a raw socket, opened again after a failure; each message's
    outcome goes to its Handed."""

    def __init__(self, port, timeout=REPLY_TIMEOUT):
        self.port = port  # a number, or a callable giving the service's current port
        self.timeout = timeout
        self.sock = None
        self.buffer = b""

    def _port(self):
        return self.port() if callable(self.port) else self.port

    def _reply(self):
        """(code, whole reply) of the next reply; (None, text) when the connection ends first."""
        lines = []
        while True:
            while b"\r\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("connection closed by the service")
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            lines.append(line)
            if len(line) < 4 or line[3:4] != b"-":
                code = int(line[:3]) if line[:3].isdigit() else 0
                return code, b"\r\n".join(lines).decode(errors="replace")

    def _command(self, line):
        self.sock.sendall(line + b"\r\n")
        return self._reply()

    def _connect(self):
        self.sock = socket.create_connection(("127.0.0.1", self._port()), timeout=self.timeout)
        self.buffer = b""
        code, text = self._reply()
        if code != 220:
            raise ConnectionError("greeting: " + text)
        code, text = self._command(b"EHLO client.example")
        if code != 250:
            raise ConnectionError("EHLO: " + text)

    def send(self, handed, rcpts=None, sender=SENDER):
        """Sends handed.content to rcpts (default: its recipients) and records the outcome."""
        rcpts = rcpts or handed.recipients
        whole = False
        try:
            if self.sock is None:
                self._connect()
            code, text = self._command(b"MAIL FROM:<" + sender.encode() + b">")
            if code != 250:
                return self._refused(handed, text)
            for rcpt in rcpts:
                code, text = self._command(b"RCPT TO:<" + rcpt.encode() + b">")
                if code != 250:
                    return self._refused(handed, text)
            code, text = self._command(b"DATA")
            if code != 354:
                return self._refused(handed, text)
            self.sock.sendall(dot_stuffed(handed.content))
            whole = True
            code, text = self._reply()
        except (OSError, ConnectionError) as e:
            self.close()
            # Cut off before the final dot: the service cannot have the message.
            handed.answer(UNKNOWN if whole else REFUSED, "no answer: %r" % e)
            return handed
        if code == 250:
            handed.answer(ACKED)
        else:
            self.close()
            handed.answer(REFUSED, text)
        return handed

    def _refused(self, handed, text):
        handed.answer(REFUSED, text)
        self.close()
        return handed

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            except OSError:
                pass
            self.sock = None


class SmtpLoad:
    """Parallel SMTP sessions, each handing over new messages one after another until it
    has sent per_session of them or the load is stopped; every message goes to the ledger."""

    def __init__(self, port, ledger, campaign_id, sessions=2, per_session=10 ** 9, recipients=2, pause=0.0,
                 make_body=None):
        self.port = port
        self.ledger = ledger
        self.campaign_id = campaign_id
        self.per_session = per_session
        self.recipients = recipients
        self.pause = pause
        self.make_body = make_body
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(n,), daemon=True) for n in range(sessions)]

    def start(self):
        for thread in self.threads:
            thread.start()
        return self

    def _run(self, n):
        client = SmtpClient(self.port)
        try:
            for i in range(self.per_session):
                if self.stopping.is_set():
                    break
                test_id = new_test_id("smtp")
                rcpts = ["%s-%d@example.com" % (test_id, k) for k in range(self.recipients)]
                body = self.make_body(test_id) if self.make_body else None
                handed = self.ledger.add(Handed("smtp", test_id, rcpts,
                                                plain_message(test_id, self.campaign_id, body)))
                client.send(handed)
                if handed.outcome != ACKED:
                    # A refused or broken session waits a little before it knocks again.
                    self.stopping.wait(0.2)
                if self.pause:
                    self.stopping.wait(self.pause)
        finally:
            client.close()

    def stop(self, timeout=REPLY_TIMEOUT * 3):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout)
        if any(thread.is_alive() for thread in self.threads):
            raise AssertionError("SMTP sessions did not end")


# ---------------------------------------------------------------------------------------
# XDATA

def utf16_field(address):
    data = address.encode("utf-16-le")
    return data + b"\0" * (258 - len(data))


def xdata_record(sender, recipient, message):
    """One record of an upload: sender and recipient fields, sizes, the zlib stream."""
    packed = zlib.compress(message)
    return utf16_field(sender) + utf16_field(recipient) + struct.pack("<II", len(message), len(packed)) + packed


def send_xdata_batch(port, handed_list, key=None, sender=SENDER, timeout=REPLY_TIMEOUT):
    """Uploads one batch of the messages (a record per message and recipient) and releases
    it; every message gets the batch's outcome."""
    key = key or uuid.uuid4().hex
    body = b"".join(xdata_record(sender, r, h.content) for h in handed_list for r in h.recipients)
    client = SmtpClient(port, timeout)
    stage = "connect"

    def answer(outcome, detail):
        for h in handed_list:
            h.answer(outcome, detail)

    try:
        client._connect()
        stage = "login"
        for line, want in ((b"AUTH LOGIN", 334), (base64.b64encode(XDATA_USER.encode()), 334),
                           (base64.b64encode(XDATA_PASSWORD.encode()), 235)):
            code, text = client._command(line)
            if code != want:
                return answer(REFUSED, text)
        stage = "put"
        code, text = client._command(b"XDATA PUT: %s %d" % (key.encode(), len(body)))
        if code != 354:
            return answer(REFUSED, text)
        client.sock.sendall(body)
        stage = "uploaded"
        code, text = client._reply()
        if code != 250:
            return answer(REFUSED, text)
        stage = "release"
        code, text = client._command(b"XDATA CMPL: %s" % key.encode())
        if code != 250:
            # Stored but not released: whether it is queued is not the client's to know.
            return answer(UNKNOWN, "release: " + text)
        answer(ACKED, None)
    except (OSError, ConnectionError) as e:
        answer(REFUSED if stage in ("connect", "login", "put") else UNKNOWN, "%s: %r" % (stage, e))
    finally:
        client.close()


def xdata_settings():
    return {"AuthLoginId": XDATA_USER, "AuthLoginPwd": XDATA_PASSWORD, "MaxXdataSize": "50000000"}


# ---------------------------------------------------------------------------------------
# Database mail

def dbmail_matcher(test_id, subject, text):
    """Judges a delivered database-mail message by its parts: the composer makes the
    bytes, the client gave the texts."""
    def matches(delivered, line_ends):
        message = email.message_from_bytes(delivered, policy=email.policy.default)
        if message["X-Test-Id"] != test_id:
            return "X-Test-Id %r" % message["X-Test-Id"]
        if message["Subject"] != subject:
            return "subject %r, not %r" % (message["Subject"], subject)
        body = message.get_body(("plain",))
        if body is None:
            return "no text part"
        # The text file's LF line ends travel as CR LF, as every line of a mail does.
        content = body.get_content().replace("\r\n", "\n")
        if content != text.replace("\r\n", "\n"):
            return "text %r, not %r" % (content[-80:], text[-80:])
        return None
    return matches


def submit_dbmail(svc, handed, subject, text, campaign_id, folder):
    """Adds a row of submitted mail with kova-admin; acknowledged when the tool printed its
    number, unknown when it failed (the insert may have committed all the same)."""
    path = os.path.join(folder, handed.test_id + ".txt")
    with open(path, "wb") as f:
        f.write(text.encode())
    args = [os.path.join(BIN_DIR, "kova-admin"), "--config", svc.conf, "submit", "--from", "shop@example.com",
            "--to", handed.recipients[0], "--subject", subject, "--text", path,
            "--header", "X-Test-Id: " + handed.test_id]
    if campaign_id:
        args += ["--campaign", campaign_id]
    try:
        out = subprocess.run(args, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        handed.answer(UNKNOWN, "kova-admin submit did not end")
        return handed
    finally:
        try:
            os.remove(path)
        except OSError:
            pass
    if out.returncode == 0 and out.stdout.strip().isdigit():
        handed.answer(ACKED)
    else:
        handed.answer(UNKNOWN, "kova-admin submit: %d %s" % (out.returncode, out.stderr.strip()))
    return handed


def new_dbmail(ledger, test_id=None, text=None):
    test_id = test_id or new_test_id("dbm")
    subject = "database mail " + test_id
    text = text if text is not None else "Text of %s\n.\nlast line\n" % test_id
    h = Handed("dbmail", test_id, ["%s@example.com" % test_id], matches=dbmail_matcher(test_id, subject, text))
    h.subject, h.text = subject, text
    return ledger.add(h)


# ---------------------------------------------------------------------------------------
# Secure PDF

def _cdata(text):
    return "<![CDATA[%s]]>" % text


def pdf_job_xml(job_id, campaign_id, recipients, subject, text):
    items = "".join("<item><address>%s</address><name>R %d</name></item>" % (r, n)
                    for n, r in enumerate(recipients))
    return ("""<?xml version="1.0" encoding="utf-8"?>
<pdatjob>
  <id>{%s}</id>
  <campaignid>%s</campaignid>
  <fromaddress>statements@bank.example</fromaddress>
  <fromname>Statements</fromname>
  <subject>%s</subject>
  <charset>utf-8</charset>
  <bodytext>%s</bodytext>
  <tolist>%s</tolist>
  <pdfdoc><filename>statement.pdf</filename><pagesize>A4</pagesize><toc>%s</toc></pdfdoc>
</pdatjob>
""" % (job_id, campaign_id.strip("{}"), subject, _cdata(text), items,
       _cdata("<html><body><h1>Statement %s</h1></body></html>" % job_id))).encode()


def pdf_matcher(subject, text):
    def matches(delivered, line_ends):
        message = email.message_from_bytes(delivered, policy=email.policy.default)
        if message["Subject"] != subject:
            return "subject %r, not %r" % (message["Subject"], subject)
        body = message.get_body(("plain",))
        if body is None or text not in body.get_content():
            return "the text is not the job's"
        attachments = {part.get_filename(): part.get_content() for part in message.iter_attachments()}
        if not attachments.get("statement.pdf", b"").startswith(b"%PDF"):
            return "no statement.pdf attached: %s" % sorted(attachments)
        return None
    return matches


def new_pdf_job(ledger, campaign_id, recipient_count):
    """A Handed for a secure-PDF job with its own recipients, and the job's XML."""
    job_id = str(uuid.uuid4())
    test_id = "pdf-" + job_id
    recipients = ["%s-%d@example.com" % (test_id, n) for n in range(recipient_count)]
    subject = "Statements %s" % job_id
    text = "Your statement of job %s is attached." % job_id
    h = ledger.add(Handed("pdf", test_id, recipients, matches=pdf_matcher(subject, text)))
    h.job_id = job_id
    return h, pdf_job_xml(job_id, campaign_id, recipients, subject, text)


def send_pdf_job(port, handed, body, timeout=REPLY_TIMEOUT):
    client = SmtpClient(port, timeout)
    sent = False
    try:
        client._connect()
        code, text = client._command(b"PDATA %d" % len(body))
        if code != 354:
            return handed.answer(REFUSED, text)
        client.sock.sendall(body)
        sent = True
        code, text = client._reply()
        handed.answer(ACKED if code == 250 else REFUSED, None if code == 250 else text)
    except (OSError, ConnectionError) as e:
        handed.answer(UNKNOWN if sent else REFUSED, repr(e))
    finally:
        client.close()


# ---------------------------------------------------------------------------------------
# A service whose sender delivers to a smart host

class DeliveringService:
    """A smart host (smtp-sink, or RawSmtpSink with raw=True), a service whose sender
    delivers to it, and relay campaigns. cleanup() ends all of it."""

    def __init__(self, raw=False, campaigns=1, campaigns_off=False, smtp_settings=None, file_settings=None,
                 **service_args):
        self.raw = raw
        self.sink = RawSmtpSink() if raw else SmtpSink()
        self.line_ends = "exact" if raw else "lf"
        self.svc = None
        try:
            settings = {"Sender Program": os.path.join(BIN_DIR, "veduvudaz"),
                        "Smart Host": "127.0.0.1:%d" % self.sink.port, "Smart Host TLS": "off",
                        "Sender Retry Seconds": "1", "Sender Max Retry Seconds": "2"}
            settings.update(file_settings or {})
            smtp = xdata_settings()
            smtp.update(smtp_settings or {})
            self.svc = KovaService(smtp_settings=smtp, file_settings=settings, **service_args)
            self.campaign_ids = ["{%s}" % str(uuid.uuid4()).upper() for _ in range(campaigns)]
            self.cnos = []
            for cid in self.campaign_ids:
                args = (["--off"] if campaigns_off else []) + [cid, "2", "exactly once"]
                cno = int(self.svc.admin("add-campaign", *args).strip())
                self.svc.campaigns[cno] = cid
                self.cnos.append(cno)
        except BaseException:
            self.cleanup()
            raise

    @property
    def campaign_id(self):
        return self.campaign_ids[0]

    def deliveries(self):
        return self.sink.received() if self.raw else self.sink.messages()

    def queued(self):
        cnos = {str(c) for c in self.cnos}
        return [r for r in self.svc.queue_rows() if r.cno in cnos]

    def wait_drained(self, expected, timeout=240, quiet=3.0, stalled=30.0):
        """Waits until the campaigns' queue is empty and the host has at least expected
        messages, then until nothing more arrives for quiet seconds; the deliveries. Gives up
        early when the queue has been empty and nothing arrived for stalled seconds: what
        is missing then is not coming."""
        deadline = time.monotonic() + timeout
        progress = {"count": -1, "since": time.monotonic()}

        def drained_or_stalled():
            count = len(self.deliveries())
            if count != progress["count"]:
                progress["count"], progress["since"] = count, time.monotonic()
            if self.queued():
                progress["since"] = time.monotonic()
                return False
            return count >= expected or time.monotonic() - progress["since"] > stalled

        wait_for(drained_or_stalled, timeout=max(1, deadline - time.monotonic()), interval=0.5)
        count, since = len(self.deliveries()), time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - since < quiet:
            time.sleep(0.25)
            now = len(self.deliveries())
            if now != count:
                count, since = now, time.monotonic()
        return self.deliveries()

    def sender_log(self):
        return self.svc.sender_log()

    def diagnostics(self, lines=15):
        """The ends of the logs, for a failure message."""
        def tail(text):
            return "\n".join(text.strip().splitlines()[-lines:])
        return ("--- activity log:\n%s\n--- system errors:\n%s\n--- sender log:\n%s"
                % (tail(self.svc.activity_log()), tail(self.svc.log_text("SysErr")), tail(self.sender_log())))

    def cleanup(self):
        try:
            if self.svc:
                self.svc.cleanup()
        finally:
            self.sink.cleanup()
