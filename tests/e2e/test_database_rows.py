"""Rows an application writes straight into the submission table, hostile or merely unusual:
each is either queued as it should be or moved to the reject table with its reason, and no
row stalls the rows behind it. Row numbers beyond 32 bits, schedules of every form the
engines hand back, addresses that are not one mailbox, and a campaign look-up that fails
for a while."""
import datetime
import glob
import os
import unittest

from kova_service import KovaService, wait_for

RELAY = "{5B2C3D4E-6F70-4A81-92B3-C4D5E6F70819}"
LATER = "{7C3D4E5F-7081-4B92-A3C4-D5E6F7081920}"
UNKNOWN = "{0F1E2D3C-4B5A-4697-8877-665544332211}"
FIRST_NO = 3000000000  # beyond 2^31
# Rows submitted behind the hostile ones; KOVA_E2E_BULK_ROWS raises it for a run by hand.
BULK = int(os.environ.get("KOVA_E2E_BULK_ROWS", "2000"))


def literal(engine, text):
    """An SQL string literal of text; carriage returns and line feeds are spelt as
    characters of the engine, so that the statement stays one line."""
    char = "char" if engine == "sqlite" else "chr"
    parts = []
    for piece in text.replace("\r", "\0\r\0").replace("\n", "\0\n\0").split("\0"):
        if piece in ("\r", "\n"):
            parts.append("%s(%d)" % (char, ord(piece)))
        elif piece:
            parts.append("'" + piece.replace("'", "''") + "'")
    return " || ".join(parts) or "''"


def ole_text(days):
    """An automation date as the queue listing prints it."""
    when = datetime.datetime(1899, 12, 30) + datetime.timedelta(days=days)
    return when.strftime("%Y-%m-%d %H:%M:%S")


# Each case: a name, the row's columns (None: the case does not apply to the engine), and
# what becomes of it: ("queued", schedule or None, campaign) or ("refused", reason part).
# A schedule is the SQL value of sm_schedule for (sqlite, postgresql).
def cases(engine):
    sqlite = engine == "sqlite"
    return [
        ("row number beyond 2^31", {}, ("queued", None, "relay")),
        ("date-only schedule", {"sm_schedule": "'2031-01-15'"}, ("queued", "2031-01-15 00:00:00", "relay")),
        ("schedule with fraction", {"sm_schedule": "'2031-02-01 08:15:30.250'"},
         ("queued", "2031-02-01 08:15:30", "relay")),
        ("numeric automation date", {"sm_schedule": "47000.5"} if sqlite else None,
         ("queued", ole_text(47000.5), "relay")),
        ("schedule 1e308", {"sm_schedule": "1e308" if sqlite else "'infinity'"},
         ("refused", "the schedule is not a date")),
        ("garbage schedule", {"sm_schedule": "'next tuesday'" if sqlite else "'4000-01-01 BC'"},
         ("refused", "the schedule is not a date")),
        ("empty recipient", {"sm_toaddr": "NULL"}, ("refused", "the recipient address: no address")),
        ("line break in the recipient", {"sm_toaddr": literal(engine, "x@example.org\r\nBcc: y@example.org")},
         ("refused", "the recipient address: a control character")),
        ("two recipients", {"sm_toaddr": "'a@example.org, b@example.org'"},
         ("refused", "the recipient address: more than one address")),
        ("display name in the recipient", {"sm_toaddr": "'Eve <eve@example.org>'"},
         ("refused", "the recipient address: not one address")),
        ("over-long recipient", {"sm_toaddr": "'%s@example.org'" % ("a" * 65)},
         ("refused", "the recipient address: the address is too long")),
        ("line break in the sender", {"sm_fromaddr": literal(engine, "shop@example.com\nX: y")},
         ("refused", "the sender address: a control character")),
        ("extra header the composer refuses", {"sm_addheader1": "'Subject: twice'"},
         ("refused", "Subject")),
        ("unknown campaign", {"sm_cid": "'%s'" % UNKNOWN}, ("queued", None, "none")),
    ]


class HostileRows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService()
        cls.relay_cno, = cls.svc.start_with_campaigns((RELAY, 2, "relay"))

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def insert_row(self, no, to, columns):
        values = {"sm_cid": "'%s'" % RELAY, "sm_fromaddr": "'shop@example.com'", "sm_toaddr": "'%s'" % to,
                  "sm_subject": "'row to %s'" % to, "sm_textbody": "'hello'", "sm_time": "CURRENT_TIMESTAMP"}
        values.update(columns)
        if no is not None:
            values["sm_no"] = str(no)
        names = sorted(values)
        self.svc.execute_sql("INSERT INTO SendMessage (%s) VALUES (%s)"
                             % (", ".join(names), ", ".join(values[n] for n in names)))

    def waiting_rows(self):
        return int(self.svc.query_sql("SELECT COUNT(*) FROM SendMessage")[0][0])

    def wait_table_empty(self, what):
        if not wait_for(lambda: self.waiting_rows() == 0, timeout=120 + BULK // 50):
            self.fail("%s: %d rows still wait in the submission table\n%s"
                      % (what, self.waiting_rows(), self.svc.activity_log()[-3000:]))

    def store_bytes(self):
        return sum(os.path.getsize(p) for p in glob.glob(os.path.join(self.svc.campaign_folder, "*", "*.mqe")))

    def rejects(self, *args):
        return [line.split("\t") for line in self.svc.admin("rejects", *args).splitlines() if line]

    def test_each_row_is_queued_or_refused_and_none_stalls_the_rows_after_it(self):
        engine = self.svc.engine
        table = [(name, columns, outcome) for name, columns, outcome in cases(engine) if columns is not None]
        before = self.svc.queue_rows()
        store_before = self.store_bytes()
        for i, (name, columns, _) in enumerate(table):
            self.insert_row(FIRST_NO + i, "case-%d@example.org" % i, columns)
        # The rows after them take the numbers that follow, on both engines.
        if engine == "postgresql":
            self.svc.execute_sql("SELECT setval('sendmessage_sm_no_seq', %d)" % (FIRST_NO + len(table) - 1))
        body = os.path.join(self.svc.folder, "bulk.txt")
        with open(body, "w") as f:
            f.write("bulk\n")
        bulk_numbers = [int(n) for n in self.svc.admin(
            "submit", "--from", "shop@example.com", "--to", "bulk@example.org", "--text", body,
            "--count", str(BULK)).split()]
        self.assertEqual(bulk_numbers[0], FIRST_NO + len(table))
        self.wait_table_empty("the hostile rows and the %d after them" % BULK)

        new_rows = self.svc.queue_rows()[len(before):]
        by_recipient = {}
        for row in new_rows:
            by_recipient.setdefault(row.recipient, []).append(row)
        rejected = {int(r[3]): r for r in self.rejects() if r[1] == "SendMessage"}
        queued_count = 0
        for i, (name, _, outcome) in enumerate(table):
            with self.subTest(name):
                rows = by_recipient.get("case-%d@example.org" % i, [])
                if outcome[0] == "queued":
                    queued_count += 1
                    self.assertEqual(len(rows), 1, "queued once")
                    self.assertNotIn(FIRST_NO + i, rejected)
                    _, schedule, campaign = outcome
                    if schedule:
                        self.assertEqual(rows[0].schedule, schedule)
                    self.assertEqual(int(rows[0].cno), self.relay_cno if campaign == "relay" else 0)
                else:
                    self.assertEqual(rows, [], "refused rows are not queued")
                    self.assertIn(FIRST_NO + i, rejected, "the row is in the reject table")
                    self.assertIn(outcome[1], rejected[FIRST_NO + i][2])
                    self.assertIn("Submitted mail %d cannot be queued(" % (FIRST_NO + i), self.svc.activity_log())
        bulk_rows = by_recipient.get("bulk@example.org", [])
        self.assertEqual(len(bulk_rows), BULK)
        self.assertEqual(len({r.msgid for r in bulk_rows}), BULK)
        self.assertEqual(len(new_rows), queued_count + BULK)
        # Refused rows leave nothing in the stores: they grew by exactly the queued records.
        self.assertEqual(self.store_bytes() - store_before, sum(int(r.length) for r in new_rows))
        # The refused row keeps its columns, control characters shown escaped.
        crlf = [r for r in rejected.values() if r[9].startswith("x@example.org")]
        self.assertEqual([r[9] for r in crlf], ["x@example.org\\r\\nBcc: y@example.org"])
        self.assertEqual(self.rejects("--since", "2999-01-01"), [])

    def test_a_failed_campaign_lookup_leaves_the_row_for_the_next_pass(self):
        self.insert_row(None, "first@example.org", {"sm_cid": "NULL"})
        self.wait_table_empty("a row without a campaign")
        later_cno = self.svc.add_campaign(LATER, 2, "later")
        rejected_before = len(self.rejects())
        # The campaign table is away for a while: its look-up fails, which is not "no such
        # campaign". The row behind the waiting one is queued all the same.
        self.svc.execute_sql("ALTER TABLE Campaign RENAME TO Campaign_away")
        try:
            self.insert_row(None, "waits@example.org", {"sm_cid": "'%s'" % LATER})
            self.insert_row(None, "behind@example.org", {"sm_cid": "NULL"})
            if not wait_for(lambda: any(r.recipient == "behind@example.org" for r in self.svc.queue_rows()),
                            timeout=60):
                self.fail("the row behind the waiting one was not queued\n" + self.svc.activity_log()[-3000:])
            self.assertIn("waits for the next pass", self.svc.activity_log())
            self.assertEqual(self.waiting_rows(), 1)
            self.assertFalse(any(r.recipient == "waits@example.org" for r in self.svc.queue_rows()))
        finally:
            self.svc.execute_sql("ALTER TABLE Campaign_away RENAME TO Campaign")
        self.wait_table_empty("the row whose campaign could not be looked up")
        rows = [r for r in self.svc.queue_rows() if r.recipient == "waits@example.org"]
        self.assertEqual([int(r.cno) for r in rows], [later_cno])
        self.assertEqual(len(self.rejects()), rejected_before)


class Upgrade(unittest.TestCase):
    def test_init_db_adds_the_reject_table_and_widens_row_numbers(self):
        svc = KovaService()
        try:
            svc.execute_sql("DROP TABLE RejectedInput")
            if svc.engine == "postgresql":
                svc.execute_sql("ALTER TABLE SendMessage ALTER COLUMN sm_no TYPE INTEGER; "
                                "ALTER SEQUENCE sendmessage_sm_no_seq AS INTEGER")
            svc.admin("init-db")
            self.assertEqual(svc.admin("rejects"), "")
            if svc.engine == "postgresql":
                self.assertEqual(svc.query_sql(
                    "SELECT data_type FROM information_schema.columns WHERE table_name = 'sendmessage' "
                    "AND column_name = 'sm_no'"), [("bigint",)])
                self.assertEqual(svc.query_sql(
                    "SELECT data_type FROM information_schema.sequences WHERE sequence_name = "
                    "'sendmessage_sm_no_seq'"), [("bigint",)])
        finally:
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()
