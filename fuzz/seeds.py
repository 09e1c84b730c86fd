#!/usr/bin/env python3
"""Writes the seed corpus of one fuzz target into a folder: well-formed inputs made here,
so each fuzzer starts from the real formats. Usage: seeds.py TARGET DIR"""
import os
import struct
import sys


def assembler():
    def pkt(direction, body, kind=1, status=b"ok"):
        uid = b"0f8fad5b-d9cb-469f-a165-70867728950e"
        pid = b"7c9e6679-7425-40de-944b-e07fc1f90ae7"
        return (struct.pack(">IB3x", 90, 1) + uid + pid + struct.pack(">HH", direction, kind) + status
                + struct.pack(">I", len(body)) + body)
    plan = bytes([3, 0, 7, 0, 45, 0, 89, 0])  # chunk-size prefix read by the target
    seeds = {
        "heartbeat_ack": pkt(2, b""),
        "callout": pkt(1, b'{"cmd":"callout","caller":"1001","callee":"138","price":"0.1","money":"5"}'),
        "array": pkt(1, b'[{"cmd":"calloff"},{"cmd":"quit","id6d":"600001"}]', kind=2, status=b"no"),
        "oversize": pkt(1, b"")[:86] + struct.pack(">I", 0x100001) + b"xyz",
    }
    return {k: plan + v + v for k, v in seeds.items()}


def server_request():
    # The target reads its mode byte from the end: bits 0-1 line state, bit 2 connected,
    # bits 3-4 body kind (1, 2, 0, 7), bit 5 status "no", bit 6 structured body.
    def raw(body, line=1, connected=True, kind=0, no=False):
        return body + bytes([line | (4 if connected else 0) | (kind << 3) | (0x20 if no else 0)])
    out = {
        "callout": raw(b'{"cmd":"callout","caller":"1001","callee":"13800000000","price":"0.1","money":"5"}'),
        "callout_busy_in": raw(b'{"cmd":"callout","caller":"1","callee":"2"}', line=2),
        "callout_offline": raw(b'{"cmd":"callout","caller":"1","callee":"2"}', line=0),
        "senddtmf": raw(b'{"cmd":"senddtmf","session_id":"s1","number":"12#*"}', line=3),
        "callon": raw(b'{"cmd":"callon","caller":"1001","callee":"2","price":"1","money":"1"}', line=2),
        "calloff": raw(b'{"cmd":"calloff","caller":"1001","callee":"2"}', line=3),
        "quit": raw(b'{"cmd":"quit","id6d":"600001"}'),
        "array": raw(b'[{"cmd":"callout","price":"1e309","money":"inf"},{"cmd":"calloff","caller":5},'
                     b'{"cmd":null},7,{"cmd":"senddtmf","number":["1"]}]', kind=1, no=True),
        "bad_json": raw(b'{"cmd":"callout",', connected=False),
        "empty": raw(b""),
        "other_kind": raw(b'{"cmd":"quit","id6d":"600001"}', kind=3),
    }
    for i in range(8):  # structured mode: the bytes before the mode byte drive the types
        out["structured_%d" % i] = bytes((i * 37 + j * 11) & 0xFF for j in range(40)) + bytes([0x40 | (i & 0x3F)])
    return out


def login_answer():
    ok = b"\x00"
    return {
        "success": ok + b'{"status":"success","data":{"company_id":"c100","id6d":"600001","ims":"8613800000001",'
                        b'"pwd":"imspw1","display":"02100000001"}}',
        "success_plus": ok + b'{"status":"success","data":{"company_id":"","id6d":"","ims":"+1","pwd":"","display":""}}',
        "success_hole": ok + b'{"status":"success","data":{"company_id":"c100","id6d":600001,"ims":"1","pwd":"p"}}',
        "no_data": ok + b'{"status":"success"}',
        "error": ok + b'{"status":"error","code":1001,"msg":"bad secret"}',
        "error_bare": ok + b'{"status":"error"}',
        "error_types": ok + b'{"status":"error","code":"7","msg":{"a":1}}',
        "other_status": ok + b'{"status":"SUCCESS"}',
        "no_status": ok + b'{"data":{}}',
        "not_json": ok + b'<html>{"pwd":"imspw1", pwd=x&callsecret=y</html>',
        "failure": b"\xff",
    }


def config():
    full = b"""<?xml version="1.0" encoding="utf-8"?>
<root>
  <LoginUrl>http://127.0.0.1:8080/index.php?module=interface&amp;controller=soft&amp;action=getims</LoginUrl>
  <NCLoginInterval>5</NCLoginInterval>
  <BusinessDomains><Domain>dial1.example</Domain><Domain></Domain><Domain> 127.0.0.1 </Domain></BusinessDomains>
  <BusinessPort>11111</BusinessPort>
  <NCHeartbeatInterval>6</NCHeartbeatInterval>
  <NCTcpConnectInterval>5</NCTcpConnectInterval>
  <RCSLoginInterval>125</RCSLoginInterval>
</root>
"""
    return {
        "full": full,
        "root_only": b"<root/>",
        "no_root": b"<config><LoginUrl>x</LoginUrl></config>",
        "numbers": b"<root><NCLoginInterval>10s</NCLoginInterval><BusinessPort>-99999999999999</BusinessPort>"
                   b"<RCSLoginInterval>abc</RCSLoginInterval><NCHeartbeatInterval> +7</NCHeartbeatInterval></root>",
        "entities": b'<!DOCTYPE r [<!ENTITY a "x">]><root><LoginUrl>&#x41;&lt;&amp;</LoginUrl>'
                    b"<LoginUrl>second</LoginUrl><BusinessDomains><Domain><![CDATA[h]]></Domain></BusinessDomains></root>",
        "malformed": b"<root><LoginUrl>x</root>",
    }


def command():
    # Read from the end: state byte, then the bool choosing small codes, then the code.
    def cmd(payload, code=1, state=0):
        return payload + bytes([code, 1, state + 1])
    return {
        "login": cmd(b"agent1#secret1"),
        "login_busy": cmd(b"agent1#secret1", state=1),
        "login_during_logout": cmd(b"##agent1###secret1#extra", state=2),
        "logout": cmd(b"agent1#secret1", code=2, state=1),
        "no_hash": cmd(b"agent1", code=1),
        "zero_inside": cmd(b"agent1#sec\x00ret", code=1),
        "long": cmd(b"a" * 199, code=1),
        "too_long": cmd(b"b" * 200, code=1),
        "unknown": cmd(b"x#y", code=3),
    }


def http_response():
    # First byte: bit 0 the answer to a CONNECT, bit 1 the stream ends, bits 2-7 the body
    # cap (0, 1, 7, 64, 4096, 1 MiB); second byte: the size of the pieces less one.
    def raw(answer, cap=5, end=True, connect=False, piece=6):
        return bytes([(cap << 2) | (2 if end else 0) | (1 if connect else 0), piece]) + answer
    return {
        "length": raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n"
                      b'{"status":"success"}'),
        "chunked": raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5;x=1\r\nhello\r\n"
                       b"A\r\n world!!!!\n0\r\nTrailer: t\r\n\r\nextra"),
        "until_end": raw(b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: identity\r\n\r\nto the end"),
        "interim": raw(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 307 Temporary Redirect\r\n"
                       b"Location:  /v2/login \r\nLocation: /second\r\nContent-Length: 0\r\n\r\n", piece=0),
        "no_content": raw(b"HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", end=False),
        "over_cap": raw(b"HTTP/1.1 500 Oops\r\nContent-Length: 9\r\n\r\n123456789", cap=2),
        "connect": raw(b"HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\n\x16\x03\x01", connect=True),
        "lengths_disagree": raw(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 3\r\n\r\nabc"),
        # Framing without end: interim answers past their count, 1-byte chunks behind long
        # extensions past the framing cap.
        "interim_flood": raw(b"HTTP/1.1 100 Continue\r\n\r\n" * 12, end=False, piece=2),
        "drip_extensions": raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               (b"1;" + b"e" * 1000 + b"\r\na\r\n") * 3, end=False, piece=0),
    }


def sip_media():
    import struct as st

    def sdp(conn, m, more=""):
        return ("v=0\r\no=far 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=%s\r\nt=0 0\r\nm=%s\r\n%s" % (conn, m, more)).encode()

    def rtp(seq, ssrc, pt=0, payload=b"\xff" * 160, flags=0x80):
        return st.pack(">BBHII", flags, pt, seq, seq * 160, ssrc) + payload

    def rec(op, body=b""):
        return bytes([op, len(body)]) + body

    def case(body, records):
        return st.pack(">H", len(body)) + body + b"".join(records)

    te = "a=rtpmap:101 telephone-event/8000\r\n"
    call = [rec(0x00, rtp(1, 7)), rec(0x04), rec(0x01, rtp(2, 7)), rec(0x12, rtp(3, 99)), rec(0x18),
            rec(0x00, rtp(4, 7)), rec(0x08), rec(0x81, rtp(5, 7)), rec(0x0D), rec(0x02, rtp(6, 8, pt=101, payload=b"\x01\x0a\x00\xa0"))]
    return {
        "pcmu_no_rtpmap": case(sdp("IN IP4 192.0.2.10", "audio 4000 RTP/AVP 0 8 101"), call),
        "pcma_events": case(sdp("IN IP4 192.0.2.10", "audio 4000 RTP/AVP 8 0 101", te), call),
        "ipv6": case(sdp("IN IP6 2001:db8::1", "audio 4000 RTP/AVP 0"), call),
        "name": case(sdp("IN IP4 media.invalid", "audio 4000 RTP/AVP 0"), []),
        "multicast": case(sdp("IN IP4 224.2.1.1/127", "audio 4000 RTP/AVP 0"), []),
        "port0": case(sdp("IN IP4 192.0.2.10", "audio 0 RTP/AVP 0"), []),
        "caller": case(b"%2B49-30%23", [rec(0x00, rtp(1, 1, flags=0xB1) + b"\x00\x00\x00\x02")]),
    }


TARGETS = {"assembler_fuzz": assembler, "server_request_fuzz": server_request,
           "login_answer_fuzz": login_answer, "config_fuzz": config, "command_fuzz": command,
           "http_response_fuzz": http_response, "sip_media_fuzz": sip_media}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in TARGETS:
        sys.exit("usage: seeds.py {%s} DIR" % "|".join(TARGETS))
    os.makedirs(sys.argv[2], exist_ok=True)
    for name, data in TARGETS[sys.argv[1]]().items():
        with open(os.path.join(sys.argv[2], name), "wb") as f:
            f.write(data)
