"""Self-tests of sim/dial_server.py: its codec against the byte layout of the dial protocol,
and the server's behaviour as the C++ client and the end-to-end tests rely on it."""
import json
import logging
import os
import socket
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
from dial_server import (Decoder, DialServer, ProtocolError, decode_all,  # noqa: E402
                         encode_packet, encode_response, field36)

logging.getLogger("dial_server").setLevel(logging.CRITICAL)   # expected faults are logged

LOGIN_UUID = "0f8fad5b-d9cb-469f-a165-70867728950e"
PACKET_ID = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
TIMEOUT = 5


def heartbeat_by_hand(login_uuid, packet_id):
    """The worked example of a heartbeat request, written out byte by byte."""
    return (bytes([0x00, 0x00, 0x00, 0x5A])            # header_len 90
            + bytes([0x01])                            # version
            + bytes([0x00, 0x00, 0x00])                # reserved
            + login_uuid.encode("ascii")               # 36 bytes
            + packet_id.encode("ascii")                # 36 bytes
            + bytes([0x00, 0x01])                      # direction: request
            + bytes([0x00, 0x01])                      # body_kind: one object
            + bytes([0x6F, 0x6B])                      # "ok"
            + bytes([0x00, 0x00, 0x00, 0x0E])          # body_len 14
            + bytes([0x7B, 0x22, 0x63, 0x6D, 0x64, 0x22, 0x3A, 0x22, 0x74, 0x67, 0x65, 0x74,
                     0x22, 0x7D]))                     # {"cmd":"tget"}


class CodecTest(unittest.TestCase):
    def test_heartbeat_matches_worked_example(self):
        wire = encode_packet('{"cmd":"tget"}', login_uuid=LOGIN_UUID, packet_id=PACKET_ID)
        self.assertEqual(len(wire), 104)
        self.assertEqual(wire, heartbeat_by_hand(LOGIN_UUID, PACKET_ID))

    def test_tloss_is_105_bytes(self):
        wire = encode_packet('{"cmd":"tloss"}', login_uuid=LOGIN_UUID, packet_id=PACKET_ID)
        self.assertEqual(len(wire), 105)
        self.assertEqual(wire[86:90], b"\x00\x00\x00\x0f")

    def test_response_keeps_identifiers_and_kind(self):
        request = encode_packet("[]", login_uuid=LOGIN_UUID, packet_id=PACKET_ID, body_kind=2,
                                status="no")
        ack = encode_response(request[:90])
        self.assertEqual(len(ack), 90)
        self.assertEqual(ack[:80], request[:80])          # lengths, version, both UUIDs
        self.assertEqual(ack[80:82], b"\x00\x02")
        self.assertEqual(ack[82:84], b"\x00\x02")         # body_kind repeated
        self.assertEqual(ack[84:86], b"ok")
        self.assertEqual(ack[86:90], b"\x00\x00\x00\x00")

    def test_uuid_fields_padded_and_cut(self):
        for value, expected in [("abc", b"abc" + b"\0" * 33),
                                ("x" * 40, b"x" * 36),
                                ("", b"\0" * 36),
                                (LOGIN_UUID, LOGIN_UUID.encode())]:
            with self.subTest(value=value):
                self.assertEqual(field36(value), expected)

    def test_decode_round_trip_of_fields(self):
        body = '{"cmd":"callout","caller":"\u4e2d"}'
        wire = encode_packet(body, login_uuid=LOGIN_UUID, packet_id=PACKET_ID, direction=2,
                             body_kind=7, status="no", header_len=91, version=3)
        (p,) = decode_all(wire)
        self.assertEqual((p.header_len, p.version, p.direction, p.body_kind, p.status),
                         (91, 3, 2, 7, "no"))
        self.assertEqual((p.login_uuid, p.packet_id), (LOGIN_UUID, PACKET_ID))
        self.assertEqual(p.body, body.encode("utf-8"))
        self.assertEqual(p.cmd(), "callout")
        self.assertEqual(p.raw, wire)
        for body in (b"NaN", b"[Infinity]", b"\xff{}", b"{", b""):
            with self.subTest(body=body):
                self.assertIsNone(decode_all(encode_packet(body))[0].json())

    def test_decoder_reassembles_any_split(self):
        a = encode_packet('{"cmd":"tget"}', login_uuid=LOGIN_UUID, packet_id=PACKET_ID)
        b = encode_packet("", login_uuid=LOGIN_UUID, packet_id="b" * 36, direction=2)
        c = encode_packet('{"cmd":"quit","id6d":"1"}', login_uuid=LOGIN_UUID, packet_id="c" * 36)
        stream = a + b + c
        cases = {
            "header split after 1": [1],
            "header split after 45": [45],
            "header split after 89": [89],
            "body in three chunks": [95, 100],
            "two whole and 10 bytes": [len(a + b) + 10],
            "every byte": list(range(1, len(stream))),
        }
        for name, cuts in cases.items():
            with self.subTest(name):
                d = Decoder()
                got = []
                bounds = [0] + cuts + [len(stream)]
                for lo, hi in zip(bounds, bounds[1:]):
                    got += d.feed(stream[lo:hi])
                self.assertEqual([p.raw for p in got], [a, b, c])
                self.assertEqual(d.pending, 0)

    def test_decoder_refuses_huge_body(self):
        d = Decoder(max_body=100)
        with self.assertRaises(ProtocolError):
            d.feed(encode_packet("", body_len=101))
        with self.assertRaises(ProtocolError):
            decode_all(encode_packet("x")[:-1])         # a cut packet is not whole


class Client:
    """A stand-in for the dial client: raw socket plus decoder."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.decoder = Decoder()
        self.queue = []

    def send(self, body, packet_id=None, direction=1, kind=1, login_uuid=LOGIN_UUID):
        packet_id = packet_id or str(uuid.uuid4())
        self.sock.sendall(encode_packet(body, login_uuid=login_uuid, packet_id=packet_id,
                                        direction=direction, body_kind=kind))
        return packet_id

    def read(self, timeout=TIMEOUT):
        """Next packet, or None when none comes within timeout."""
        deadline = time.monotonic() + timeout
        while not self.queue:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            self.sock.settimeout(remaining)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not data:
                raise EOFError
            self.queue += self.decoder.feed(data)
        return self.queue.pop(0)

    def close(self):
        self.sock.close()


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.sim = DialServer().start()
        self.addCleanup(self.sim.stop)
        self.ctl = socket.create_connection(("127.0.0.1", self.sim.control_port), timeout=30)
        self.addCleanup(self.ctl.close)
        self.ctl_file = self.ctl.makefile("rwb")

    def control(self, line):
        self.ctl_file.write(line.encode("utf-8") + b"\n")
        self.ctl_file.flush()
        return json.loads(self.ctl_file.readline())

    def client(self):
        c = Client(self.sim.port)
        self.addCleanup(c.close)
        return c

    def test_answers_login_quit_and_heartbeat_and_records_in_order(self):
        c = self.client()
        bodies = ['{"cmd":"login","id6d":"600001","company_id":"c1","state":"0","relink":false}',
                  '{"cmd":"tget"}', '{"cmd":"quit","id6d":"600001","company_id":"c1"}']
        ids = []
        for body in bodies:
            pid = c.send(body)
            ids.append(pid)
            ack = c.read()
            self.assertIsNotNone(ack, body)
            self.assertEqual((ack.direction, ack.status, ack.body_len, ack.body_kind),
                             (2, "ok", 0, 1))
            self.assertEqual((ack.login_uuid, ack.packet_id), (LOGIN_UUID, pid))
        recs = self.control("records")["records"]
        self.assertEqual([r["cmd"] for r in recs], ["login", "tget", "quit"])
        self.assertEqual([r["packet_id"] for r in recs], ids)
        self.assertEqual(recs[1]["raw"], encode_packet(bodies[1], login_uuid=LOGIN_UUID,
                                                       packet_id=ids[1]).hex())
        self.assertEqual(recs[0]["json"]["relink"], False)
        self.assertEqual(self.control("records since=2")["records"][0]["cmd"], "quit")

    def test_client_responses_are_recorded_not_answered(self):
        c = self.client()
        c.send("", direction=2, packet_id=PACKET_ID)
        rec = self.control("wait direction=2 timeout=5")["record"]
        self.assertEqual((rec["packet_id"], rec["body_len"], rec["cmd"]), (PACKET_ID, 0, None))
        self.assertIsNone(c.read(timeout=0.3))

    def test_refuse_logins_and_silent(self):
        c = self.client()
        self.assertTrue(self.control("refuse-logins on")["ok"])
        c.send('{"cmd":"login"}')
        pid = c.send('{"cmd":"tget"}')
        ack = c.read()
        self.assertEqual(ack.packet_id, pid)            # the login got no answer
        self.control("refuse-logins off")
        self.control("silent on")
        c.send('{"cmd":"login"}')
        c.send('{"cmd":"tget"}')
        self.assertEqual(self.control("wait cmd=tget n=2 timeout=5")["ok"], True)
        self.assertIsNone(c.read(timeout=0.3))
        self.assertEqual(self.control("status")["records"], 4)

    def test_ack_status_no_answers_everything_with_no(self):
        # The server that says "no" to everything: the answers to the client's own tloss
        # included, so a client that answers every "no" with a tloss never stops.
        c = self.client()
        self.control("ack-status no")
        for body in ('{"cmd":"login","id6d":"1"}', '{"cmd":"tget"}', '{"cmd":"tloss"}',
                     '{"cmd":"session_end","session_id":"s1"}'):
            with self.subTest(body=body):
                pid = c.send(body)
                ack = c.read()
                self.assertEqual((ack.packet_id, ack.direction, ack.status), (pid, 2, "no"))
        self.control("ack-status ok")
        c.send('{"cmd":"tloss"}')
        self.assertEqual(c.read().status, "ok")

    def test_count_matches_like_wait(self):
        c = self.client()
        for body in ('{"cmd":"tget"}', '{"cmd":"tloss"}', '{"cmd":"tget"}'):
            c.send(body)
            c.read()
        c.send("", direction=2)
        self.assertTrue(self.control("wait n=4 timeout=5")["ok"])
        cases = [("count", 4), ("count cmd=tget", 2), ("count cmd=tloss", 1),
                 ("count cmd=tget since=1", 1), ("count direction=2", 1),
                 ("count cmd=tget conn=2", 0), ("count event=connect", 1),
                 ('{"op": "count", "cmd": "tget", "conn": 1}', 2)]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(self.control(line), {"ok": True, "count": want})
        self.assertEqual(self.sim.count(cmd="tloss", status="ok"), 1)
        for line in ("count bogus=1", "count cmd=tget extra", "count since=x"):
            with self.subTest(line=line):
                self.assertFalse(self.control(line)["ok"])

    def test_burst_of_requests(self):
        c = self.client()
        c.send('{"cmd":"tget"}')
        c.read()
        cases = [("burst n=5 status=no {\"cmd\":\"noop\"}", 5, "no", 1, '{"cmd":"noop"}'),
                 ("burst n=3 every=0.05 kind=2 [{\"cmd\":\"calloff\"}]", 3, "ok", 2,
                  '[{"cmd":"calloff"}]'),
                 (json.dumps({"op": "burst", "n": 2, "status": "no", "body": {"cmd": "x"}}),
                  2, "no", 1, '{"cmd":"x"}')]
        for line, n, status, kind, body in cases:
            with self.subTest(line=line):
                reply = self.control(line)
                self.assertEqual(reply["sent"], n, reply)
                ids = reply["packet_ids"]
                self.assertEqual(len(set(ids)), n)          # a fresh PacketID each
                got = [c.read() for _ in ids]
                self.assertEqual([p.packet_id for p in got], ids)   # in order
                for p in got:
                    self.assertEqual((p.direction, p.status, p.body_kind, p.login_uuid,
                                      p.body.decode()), (1, status, kind, LOGIN_UUID, body))
        self.assertIsNone(c.read(timeout=0.2))
        for line in ("burst {}", "burst n=0 {}", "burst n=10001 {}", "burst n=1000 every=1 {}",
                     "burst n=2 status=nope {}"):
            with self.subTest(line=line):
                self.assertFalse(self.control(line)["ok"])
        c.close()
        self.assertTrue(self.control("wait event=close timeout=5")["ok"])
        reply = self.control("burst n=3 {}")
        self.assertFalse(reply["ok"])
        self.assertIn("no client", reply["error"])

    def test_send_command_with_options(self):
        c = self.client()
        c.send('{"cmd":"tget"}')
        c.read()
        cases = [
            ('send {"cmd":"callout","caller":"a b","callee":"2"}', 1, "ok", None,
             '{"cmd":"callout","caller":"a b","callee":"2"}'),
            ('send kind=2 status=no id=%s [{"cmd":"calloff"},{"cmd":"quit"}]' % PACKET_ID,
             2, "no", PACKET_ID, '[{"cmd":"calloff"},{"cmd":"quit"}]'),
            ('send', 1, "ok", None, ""),
            # a forged response: the client must match both identifiers, not just one
            ('send direction=2 id=%s uuid=%s' % (PACKET_ID, "f" * 36), 1, "ok", PACKET_ID, ""),
            ('send hex=7b7d', 1, "ok", None, "{}"),
            (json.dumps({"op": "send", "kind": 2, "body": [{"cmd": "senddtmf", "number": "1#"}]}),
             2, "ok", None, '[{"cmd":"senddtmf","number":"1#"}]'),
        ]
        for line, kind, status, want_id, body in cases:
            with self.subTest(line=line):
                reply = self.control(line)
                self.assertTrue(reply["ok"], reply)
                p = c.read()
                direction = 2 if "direction=2" in line else 1
                self.assertEqual((p.direction, p.body_kind, p.status), (direction, kind, status))
                self.assertEqual(p.packet_id, reply["packet_id"])
                if want_id:
                    self.assertEqual(p.packet_id, want_id)
                else:
                    uuid.UUID(p.packet_id)              # a fresh textual UUID
                # by default the client's own login UUID
                self.assertEqual(p.login_uuid, "f" * 36 if "uuid=" in line else LOGIN_UUID)
                self.assertEqual(p.body.decode(), body)
        self.assertFalse(self.control("send status=nope {}")["ok"])

    def test_large_bodies_and_long_control_lines(self):
        c = self.client()
        c.send('{"cmd":"tget"}')
        c.read()
        body = '{"cmd":"callout","caller":"%s"}' % ("9" * 300000)
        reply = self.control("send " + body)
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(c.read().body, body.encode())
        big = '{"cmd":"session_end","x":"%s"}' % ("y" * 200000)
        c.send(big)
        self.assertEqual(self.control("wait cmd=session_end")["record"]["body"], big)
        # A line over the limit ends that control connection, not the simulator.
        # (no newline: the simulator answers once it has read past the limit)
        self.ctl.sendall(b"raw " + b"00" * (2 * 1024 * 1024 + 1000))
        self.assertEqual(json.loads(self.ctl_file.readline())["error"], "line too long")
        self.assertTrue(self.sim.control("ping")["ok"])

    def test_send_without_client_fails_clearly(self):
        reply = self.control('send {"cmd":"callout"}')
        self.assertFalse(reply["ok"])
        self.assertIn("no client", reply["error"])

    def test_wait_finds_past_and_future_packets_and_times_out(self):
        c = self.client()
        c.send('{"cmd":"callin"}')
        self.assertEqual(self.control("wait cmd=callin timeout=5")["record"]["index"], 0)
        self.assertEqual(self.control("wait cmd=callin since=1 timeout=0.2"),
                         {"ok": False, "error": "timeout"})
        # A packet that arrives while the wait is under way ends it.
        self.ctl_file.write(b"wait cmd=session_start since=1 timeout=10\n")
        self.ctl_file.flush()
        time.sleep(0.1)
        c.send('{"cmd":"session_start","session_id":"s1"}')
        rec = json.loads(self.ctl_file.readline())["record"]
        self.assertEqual(rec["json"]["session_id"], "s1")
        self.assertFalse(self.control("wait bogus=1 timeout=0.1")["ok"])

    def test_new_connection_replaces_old(self):
        first = self.client()
        first.send('{"cmd":"tget"}')
        first.read()
        second = self.client()
        self.assertTrue(self.control("wait connections=2 timeout=5")["ok"])
        with self.assertRaises((EOFError, ConnectionResetError)):
            first.read(timeout=TIMEOUT)
        pid = second.send('{"cmd":"tget"}')
        self.assertEqual(second.read().packet_id, pid)
        closes = self.control("wait event=close conn=1 timeout=5")
        self.assertTrue(closes["ok"], closes)

    def test_drop_with_fin_and_with_reset(self):
        for number, (how, error) in enumerate([("drop", EOFError),
                                               ("drop rst", ConnectionResetError)], 1):
            with self.subTest(how):
                c = self.client()
                self.assertTrue(self.control("wait connections=%d timeout=5" % number)["ok"])
                self.assertEqual(self.control(how)["dropped"], True)
                with self.assertRaises(error):
                    c.read(timeout=TIMEOUT)
        self.assertEqual(self.control("drop")["dropped"], False)

    def test_down_refuses_then_up_on_same_port(self):
        c = self.client()
        self.assertTrue(self.control("wait connections=1 timeout=5")["ok"])
        port = self.sim.port
        self.assertTrue(self.control("down")["ok"])
        with self.assertRaises(EOFError):
            c.read(timeout=TIMEOUT)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.assertFalse(self.control("status")["listening"])
        self.assertEqual(self.control("up")["port"], port)
        c2 = self.client()
        pid = c2.send('{"cmd":"tget"}')
        self.assertEqual(c2.read().packet_id, pid)

    def test_garbage_from_client(self):
        c = self.client()
        pid = c.send("not json at all")
        self.assertEqual(c.read().packet_id, pid)       # framing intact: still answered
        rec = self.control("wait packet_id=%s timeout=5" % pid)["record"]
        self.assertEqual((rec["json"], rec["cmd"], rec["body"]), (None, None, "not json at all"))
        # A header announcing an absurd body is a broken stream: the connection goes, the
        # server stays.
        c.sock.sendall(encode_packet("", body_len=0xFFFFFFFF))
        with self.assertRaises((EOFError, ConnectionResetError)):
            c.read(timeout=TIMEOUT)
        self.assertTrue(self.control("wait event=error timeout=5")["ok"])
        c2 = self.client()
        pid = c2.send('{"cmd":"tget"}')
        self.assertEqual(c2.read().packet_id, pid)

    def test_raw_bytes_reach_client_unchanged(self):
        c = self.client()
        c.send('{"cmd":"tget"}')
        c.read()
        wire = encode_packet('{"cmd":"x"}', packet_id=PACKET_ID)
        self.assertEqual(self.control("raw " + wire.hex())["bytes"], len(wire))
        self.assertEqual(c.read().raw, wire)
        self.assertFalse(self.control("raw zz")["ok"])

    def test_no_read_backs_up_the_client(self):
        c = self.client()
        self.assertTrue(self.control("wait connections=1 timeout=5")["ok"])
        self.control("no-read on")
        time.sleep(0.1)             # let the reader settle into its wait
        c.sock.setblocking(False)
        chunk = encode_packet("x" * 60000)
        sent, full = 0, False
        for _ in range(2000):       # bounded: a few hundred KB fill any loopback buffer
            try:
                sent += c.sock.send(chunk)
            except BlockingIOError:
                full = True
                break
        self.assertTrue(full, "the client's send never blocked after %d bytes" % sent)
        self.assertLess(self.control("status")["records"], sent // len(chunk))
        self.control("no-read off")
        whole = sent // len(chunk)
        self.assertTrue(self.control("wait n=%d timeout=30" % whole)["ok"])

    def test_control_errors_are_replies(self):
        for line in ["frobnicate", "{bad json", '{"op": 5}', "records since=x",
                     "wait timeout=1000", "silent maybe", "{}"]:
            with self.subTest(line=line):
                reply = self.control(line)
                self.assertFalse(reply["ok"])
                self.assertTrue(reply["error"])
        self.assertTrue(self.control("ping")["pong"])
        self.assertIn("send", " ".join(self.control("help")["commands"]))

    def test_clear_restarts_indexes(self):
        c = self.client()
        c.send('{"cmd":"tget"}')
        c.read()
        self.control("clear")
        self.assertEqual(self.control("records")["records"], [])
        c.send('{"cmd":"callin"}')
        self.assertEqual(self.control("wait cmd=callin")["record"]["index"], 0)


class PythonApiTest(unittest.TestCase):
    def test_methods_without_control_port(self):
        with DialServer(control_port=None, refuse_logins=True) as sim:
            self.assertIsNone(sim.control_port)
            c = Client(sim.port)
            try:
                c.send('{"cmd":"login"}', packet_id=PACKET_ID)
                self.assertEqual(sim.wait_for(cmd="login")["packet_id"], PACKET_ID)
                self.assertIsNone(c.read(timeout=0.2))
                pid = sim.send_command({"cmd": "callout", "caller": "1", "callee": "2"})
                p = c.read()
                self.assertEqual((p.packet_id, p.body), (pid, b'{"cmd":"callout","caller":"1","callee":"2"}'))
                self.assertIsNone(sim.wait_for(timeout=0.1, cmd="nothing"))
            finally:
                c.close()


if __name__ == "__main__":
    unittest.main()
