#!/usr/bin/python3
"""An HTTP proxy in front of one media server, for the browser's tests: it forwards every
request to the server, points the description's URLs at itself, and logs each request with
the answer (Browse arguments and the whole SOAP response) as one JSON line.

Usage: logging_proxy.py TARGET_PORT LOG PORT_FILE
Run it only on 127.0.0.1 inside a network namespace of its own.
"""
import http.client
import json
import os
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TARGET = int(sys.argv[1])
LOG = sys.argv[2]
LOCK = threading.Lock()
HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "host"}


def log(entry):
    with LOCK, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def argument(body, name):
    match = re.search(r"<%s>(.*?)</%s>" % (name, name), body, re.S)
    return match.group(1) if match else None


class Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def forward(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        connection = http.client.HTTPConnection("127.0.0.1", TARGET, timeout=60)
        connection.request(self.command, self.path, body=body, headers=headers)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        own = self.server.server_address[1]
        if self.command == "GET" and self.path.endswith(".xml"):
            data = data.replace(b"127.0.0.1:%d" % TARGET, b"127.0.0.1:%d" % own)
        text = body.decode("utf-8", "replace")
        entry = {"method": self.command, "path": self.path, "status": answer.status}
        if self.command == "POST":
            entry["action"] = self.headers.get("SOAPACTION", "").strip('"').split("#")[-1]
            for name in ("ObjectID", "BrowseFlag", "StartingIndex", "RequestedCount"):
                entry[name] = argument(text, name)
            entry["response"] = data.decode("utf-8", "replace")
        log(entry)
        self.send_response(answer.status)
        for k, v in answer.getheaders():
            if k.lower() not in HOP:
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_SUBSCRIBE = do_UNSUBSCRIBE = do_HEAD = forward


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    server.daemon_threads = True
    with open(sys.argv[3] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(sys.argv[3] + ".tmp", sys.argv[3])
    server.serve_forever()


if __name__ == "__main__":
    main()
