#!/usr/bin/python3
"""A small authoritative DNS server for the tests: UDP and TCP on one port of 127.0.0.1.

    /usr/bin/python3 dns_server.py ZONE.json [--port PORT] [--address 127.0.0.1]

Port 0 (the default) takes a free port; the first line on standard output is the port in
use, once both sockets listen. It runs until it is killed. dnslib is installed for Debian's
own interpreter only, hence /usr/bin/python3.

The zone file is read again for every question, so a test changes the answers by
replacing the file (write a new one and rename it over the old). It maps names (any letter
case, with or without the final dot) to what they hold:

    {
      "shop.test":     {"mx": [[10, "mx1.shop.test", 300], [20, "mx2.shop.test"]]},
      "mx1.shop.test": {"a": ["127.0.0.2", ["127.0.0.3", 60]], "aaaa": ["::1"]},
      "web.test":      {"a": ["127.0.0.4"], "ttl": 30},
      "nomail.test":   {"behaviour": "nullmx"},
      "gone.test":     {"behaviour": "nxdomain"},
      "broken.test":   {"behaviour": "servfail"},
      "slow.test":     {"behaviour": "timeout"},
      "half.test":     {"a": ["127.0.0.5"], "behaviour": {"aaaa": "servfail"}}
    }

- "mx": [preference, exchange] or [preference, exchange, ttl]; "a", "aaaa": an address or
  [address, ttl]. A record without its TTL gets the name's "ttl" (default 300).
- "behaviour", for every question about the name or per type ("mx", "a", "aaaa"):
  "nxdomain" (as for a name not in the file), "servfail", "refused", "timeout" (no answer
  at all) or "nullmx" (the one MX record "0 .").
- A name in the file without records of the asked type answers NOERROR with no records.
  Negative answers carry an SOA record whose TTL and MINIMUM are the name's
  "negative_ttl" (default 60).
"""
import argparse
import json
import socketserver
import sys
import threading

from dnslib import AAAA, MX, QTYPE, RCODE, RR, SOA, A, DNSRecord

DEFAULT_TTL = 300
DEFAULT_NEGATIVE_TTL = 60


def canonical(name):
    return str(name).rstrip(".").lower()


class Zone:
    def __init__(self, path):
        self.path = path

    def entries(self):
        with open(self.path, encoding="utf-8") as f:
            return {canonical(name): entry for name, entry in json.load(f).items()}

    def answer(self, query):
        """The reply to a query, or None for no reply at all."""
        question = query.q
        name = canonical(question.qname)
        qtype = QTYPE.get(question.qtype, str(question.qtype)).lower()
        entry = self.entries().get(name)
        reply = query.reply()
        if entry is None:
            return self.negative(reply, name, {}, RCODE.NXDOMAIN)
        behaviour = entry.get("behaviour")
        if isinstance(behaviour, dict):
            behaviour = behaviour.get(qtype)
        if behaviour == "timeout":
            return None
        if behaviour in ("nxdomain", "servfail", "refused"):
            rcode = {"nxdomain": RCODE.NXDOMAIN, "servfail": RCODE.SERVFAIL,
                     "refused": RCODE.REFUSED}[behaviour]
            return self.negative(reply, name, entry, rcode)
        records = self.records(name, entry, qtype, behaviour == "nullmx")
        if not records:
            return self.negative(reply, name, entry, RCODE.NOERROR)
        for record in records:
            reply.add_answer(record)
        return reply

    @staticmethod
    def records(name, entry, qtype, null_mx):
        ttl = entry.get("ttl", DEFAULT_TTL)
        if qtype == "mx":
            if null_mx:
                return [RR(name, QTYPE.MX, rdata=MX(".", 0), ttl=ttl)]
            return [RR(name, QTYPE.MX, rdata=MX(item[1], item[0]),
                       ttl=item[2] if len(item) > 2 else ttl)
                    for item in entry.get("mx", [])]
        kinds = {"a": (QTYPE.A, A), "aaaa": (QTYPE.AAAA, AAAA)}
        if qtype not in kinds:
            return []
        rtype, rdata = kinds[qtype]
        out = []
        for item in entry.get(qtype, []):
            address, item_ttl = (item, ttl) if isinstance(item, str) else item
            out.append(RR(name, rtype, rdata=rdata(address), ttl=item_ttl))
        return out

    @staticmethod
    def negative(reply, name, entry, rcode):
        reply.header.rcode = rcode
        if rcode in (RCODE.NXDOMAIN, RCODE.NOERROR):
            ttl = entry.get("negative_ttl", DEFAULT_NEGATIVE_TTL)
            soa = SOA("ns." + name, "hostmaster." + name, (1, 3600, 600, 86400, ttl))
            reply.add_auth(RR(name, QTYPE.SOA, rdata=soa, ttl=ttl))
        return reply


def reply_bytes(zone, data):
    try:
        query = DNSRecord.parse(data)
    except Exception:  # not a DNS message: no reply
        return None
    try:
        reply = zone.answer(query)
    except Exception as e:  # a broken zone file shows as SERVFAIL, and why on stderr
        print("dns_server: %s" % e, file=sys.stderr, flush=True)
        reply = query.reply()
        reply.header.rcode = RCODE.SERVFAIL
    return None if reply is None else reply.pack()


class UdpHandler(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        packed = reply_bytes(self.server.zone, data)
        if packed is not None:
            if len(packed) > 512:  # the client asks again over TCP
                record = DNSRecord.parse(packed)
                record.rr, record.auth, record.ar = [], [], []
                record.header.tc = 1
                packed = record.pack()
            sock.sendto(packed, self.client_address)


class TcpHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        while True:
            size = self.read_exactly(sock, 2)
            if size is None:
                return
            data = self.read_exactly(sock, int.from_bytes(size, "big"))
            if data is None:
                return
            packed = reply_bytes(self.server.zone, data)
            if packed is not None:
                sock.sendall(len(packed).to_bytes(2, "big") + packed)

    @staticmethod
    def read_exactly(sock, count):
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data


class UdpServer(socketserver.ThreadingUDPServer):
    daemon_threads = True


class TcpServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def listen(address, port):
    """Both servers on one port; with port 0, a port that is free for both."""
    for _ in range(50):
        udp = UdpServer((address, port), UdpHandler)
        try:
            tcp = TcpServer((address, udp.server_address[1]), TcpHandler)
        except OSError:
            udp.server_close()
            if port:
                raise
            continue
        return udp, tcp
    raise OSError("no port free for both UDP and TCP")


def main():
    parser = argparse.ArgumentParser(description="A small DNS server for the tests.")
    parser.add_argument("zone", help="the zone file (JSON)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--address", default="127.0.0.1")
    args = parser.parse_args()
    zone = Zone(args.zone)
    zone.entries()  # a zone file that cannot be read stops the start
    udp, tcp = listen(args.address, args.port)
    for server in (udp, tcp):
        server.zone = zone
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(udp.server_address[1], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
