#!/usr/bin/python3
"""A scripted ContentDirectory server on 127.0.0.1 for the browser's tests.

Usage: fake_cds.py CONFIG.json LOG PORT_FILE
It serves a MediaServer:1 description at /desc.xml, answers Browse and GetSystemUpdateID on
/ctl and SUBSCRIBE/UNSUBSCRIBE on /evt, as CONFIG says, and appends one JSON line per request
to LOG. Run it only on 127.0.0.1 or inside a network namespace of its own.

CONFIG: {"name": friendly name, "udn": "uuid:...", "description": "normal" | "not_xml" |
"oversized" | "stall" | "other_host", "version": the MediaServer and ContentDirectory version
offered (1), "host": the address it serves on (127.0.0.1), "folders": {object id: {"title": ..., "children": [{"id", "title", "rawTitle" (written
into the DIDL-Lite as it stands), "container": bool, "url", "mime", "size"}], "pageMax": n,
"mode": "normal" | "zero_forever" | "total_zero" | "empty_result_at_10" | "not_xml" | "stall" |
"fault" | "claims_without_items" (NumberReturned 1, no item, TotalMatches 2^32-1) |
"shrinking_total" (TotalMatches counts what is left after the start) | "endless" (pageMax items
made up for every request whatever its count, TotalMatches 2^32-1) | "raw_didl" (titles not escaped in the DIDL-Lite) |
"huge_page" (a 12 MB answer)}}, "watch": a folder whose
file count is the SystemUpdateID (evented to subscribers when it changes), "strayEvents": true
to also send each event with a wrong SID and from 127.0.0.2 with the value 999}
"""
import http.client
import json
import os
import re
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

CONFIG = json.load(open(sys.argv[1]))
LOG = sys.argv[2]
LOCK = threading.Lock()
VERSION = CONFIG.get("version", 1)
CDS = "urn:schemas-upnp-org:service:ContentDirectory:%d" % VERSION


SUBSCRIBERS = {}   # SID -> (host, port, path)
SEQ = {}


def system_update_id():
    watch = CONFIG.get("watch")
    return len(os.listdir(watch)) if watch and os.path.isdir(watch) else 7


def notify(sid, target, value, source="127.0.0.1", claimed_sid=None):
    host, port, path = target
    body = ('<?xml version="1.0"?><e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0"><e:property>'
            "<SystemUpdateID>%s</SystemUpdateID></e:property></e:propertyset>" % value)
    seq = SEQ.get(sid, 0)
    SEQ[sid] = seq + 1
    try:
        connection = http.client.HTTPConnection(host, port, timeout=5, source_address=(source, 0))
        connection.request("NOTIFY", path, body=body, headers={
            "NT": "upnp:event", "NTS": "upnp:propchange", "SID": claimed_sid or sid, "SEQ": str(seq),
            "Content-Type": 'text/xml; charset="utf-8"'})
        status = connection.getresponse().status
        connection.close()
    except OSError as error:
        status = str(error)
    log({"method": "NOTIFY", "sid": claimed_sid or sid, "source": source, "value": value, "status": status})


def send_events(sid, value):
    target = SUBSCRIBERS.get(sid)
    if not target:
        return
    if CONFIG.get("strayEvents"):
        notify(sid, target, 999, claimed_sid="uuid:not-yours")
        notify(sid, target, 999, source="127.0.0.2")
    notify(sid, target, value)


def watch_loop():
    last = system_update_id()
    while True:
        time.sleep(0.2)
        now = system_update_id()
        if now != last:
            last = now
            for sid in list(SUBSCRIBERS):
                send_events(sid, now)


def log(entry):
    with LOCK, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def description(port):
    host = "%s:%d" % (CONFIG.get("host", "127.0.0.1"), port)
    if CONFIG.get("description") == "other_host":
        host = "127.0.0.2:%d" % port
    text = ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>urn:schemas-upnp-org:device:MediaServer:%d</deviceType>"
            "<friendlyName>%s</friendlyName><UDN>%s</UDN><serviceList><service>"
            "<serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
            "<SCPDURL>/scpd.xml</SCPDURL><controlURL>http://%s/ctl</controlURL>"
            "<eventSubURL>http://%s/evt</eventSubURL></service></serviceList></device></root>"
            % (VERSION, escape(CONFIG["name"]), CONFIG["udn"], CDS, host, host))
    kind = CONFIG.get("description", "normal")
    if kind == "not_xml":
        return "<root><device>this is not closed"
    if kind == "oversized":
        return text.replace("<specVersion>", "<!--" + "x" * (2 << 20) + "--><specVersion>")
    return text


def didl(entries, raw=False):
    parts = ['<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
             'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">']
    for e in entries:
        tag = "container" if e.get("container") else "item"
        cls = "object.container.storageFolder" if e.get("container") else "object.item.audioItem.musicTrack"
        res = ""
        if not e.get("container"):
            res = '<res protocolInfo="http-get:*:%s:*" size="%s">%s</res>' % (
                e.get("mime", "audio/mpeg"), e.get("size", 1000), escape(e.get("url", "http://127.0.0.1/%s.mp3" % e["id"])))
        title = e["rawTitle"] if "rawTitle" in e else e["title"] if raw else escape(e["title"])
        parts.append('<%s id="%s" parentID="%s" restricted="1"><dc:title>%s</dc:title><upnp:class>%s</upnp:class>%s</%s>'
                     % (tag, escape(e["id"]), escape(e.get("parent", "")), title, cls, res, tag))
    parts.append("</DIDL-Lite>")
    return "".join(parts)


def envelope(action, values):
    body = "".join("<%s>%s</%s>" % (k, escape(str(v)), k) for k, v in values)
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>' % (action, CDS, body, action))


def argument(body, name):
    match = re.search(r"<%s>(.*?)</%s>" % (name, name), body, re.S)
    return match.group(1) if match else ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="text/xml; charset=\"utf-8\"", headers=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def stall(self):
        time.sleep(60)

    def do_GET(self):
        log({"method": "GET", "path": self.path})
        if self.path == "/desc.xml":
            if CONFIG.get("description") == "stall":
                return self.stall()
            return self.send(200, description(self.server.server_address[1]))
        self.send(404, "")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        action = self.headers.get("SOAPACTION", "").strip('"').split("#")[-1]
        if action == "GetSystemUpdateID":
            log({"method": "POST", "action": action})
            return self.send(200, envelope(action, [("Id", 7)]))
        if action != "Browse":
            return self.send(500, "")
        object_id = argument(body, "ObjectID").replace("&amp;", "&")
        flag = argument(body, "BrowseFlag")
        start, count = int(argument(body, "StartingIndex") or 0), int(argument(body, "RequestedCount") or 0)
        log({"method": "POST", "action": action, "object": object_id, "flag": flag, "start": start, "count": count,
             "soapaction": self.headers.get("SOAPACTION", "")})
        folder = CONFIG["folders"].get(object_id)
        if folder is None:
            fault = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
                     "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                     '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>701</errorCode>'
                     "<errorDescription>No such object</errorDescription></UPnPError></detail></s:Fault>"
                     "</s:Body></s:Envelope>")
            return self.send(500, fault)
        mode = folder.get("mode", "normal")
        if mode == "stall":
            return self.stall()
        if mode == "not_xml":
            return self.send(200, "this is no SOAP envelope")
        if flag == "BrowseMetadata":
            me = {"id": object_id, "title": folder.get("title", object_id), "container": True}
            return self.send(200, envelope("Browse", [("Result", didl([me])), ("NumberReturned", 1),
                                                      ("TotalMatches", 1), ("UpdateID", 3)]))
        children = folder.get("children", [])
        for child in children:
            child.setdefault("parent", object_id)
        page_max = folder.get("pageMax", 10)
        limit = page_max if count == 0 else min(count, page_max)
        page = children[start:start + limit]
        total = len(children)
        result = didl(page, raw=mode == "raw_didl")
        if mode == "claims_without_items":
            result, total = didl([]), 4294967295
            page = [None]
        elif mode == "shrinking_total":
            total = max(0, len(children) - start)
        elif mode == "endless":
            page = [{"id": "e%d" % (start + i), "title": "Entry %d" % (start + i), "parent": object_id}
                    for i in range(page_max)]
            result, total = didl(page), 4294967295
        elif mode == "huge_page":
            page = [{"id": "h%d" % i, "title": "x" * 3000, "parent": object_id} for i in range(4000)]
            result = didl(page)
        if mode == "zero_forever":
            page, result = [], didl([])
        elif mode == "total_zero":
            page, result, total = [], didl([]), 0
        elif mode == "empty_result_at_10" and start == 10:
            result = ""
        self.send(200, envelope("Browse", [("Result", result), ("NumberReturned", len(page)),
                                           ("TotalMatches", total), ("UpdateID", 3)]))

    def do_SUBSCRIBE(self):
        sid = self.headers.get("SID") or "uuid:%s" % uuid.uuid4()
        callback = self.headers.get("CALLBACK")
        log({"method": "SUBSCRIBE", "sid": sid, "callback": callback})
        self.send(200, "", headers=[("SID", sid), ("TIMEOUT", "Second-1800")])
        match = re.match(r"<http://([0-9.]+):(\d+)(/[^>]*)>", callback or "")
        if match and sid not in SUBSCRIBERS:
            SUBSCRIBERS[sid] = (match.group(1), int(match.group(2)), match.group(3))
            threading.Thread(target=send_events, args=(sid, system_update_id()), daemon=True).start()

    def do_UNSUBSCRIBE(self):
        log({"method": "UNSUBSCRIBE", "sid": self.headers.get("SID")})
        self.send(200, "")


def main():
    server = ThreadingHTTPServer((CONFIG.get("host", "127.0.0.1"), 0), Handler)
    server.daemon_threads = True
    with open(sys.argv[3] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(sys.argv[3] + ".tmp", sys.argv[3])
    threading.Thread(target=watch_loop, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
