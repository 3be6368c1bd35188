"""A scripted HTTP server on 127.0.0.1 for the tests of the HTTP client and the web lookups.

Usage: http_stub.py ROUTES LOG PORTFILE

ROUTES is a JSON object read afresh for every request, keyed by the request path without its
query: {"/path": {"status": 200, "body": "text", "bodyFile": "/file", "repeat": 1,
"headers": {"Name": "value"}, "delay": 0.0, "bodyDelay": 0.0, "noLength": false}}.
"delay" waits before anything is sent, "bodyDelay" after the headers; "trickle" sends the body
one byte at a time with that many seconds between bytes; "noLength" sends no Content-Length
and ends the body by closing the connection. A HEAD request gets the same status and headers
without the body, or "headStatus" when the route has one. An unknown path gets 404.
LOG receives one line per request: the request line, a tab, the User-Agent header. The
body of the n-th POST (counted from 1) is written to LOG.post<n>.body and its header lines
("Name: value", as received) to LOG.post<n>.headers, before it is answered.
PORTFILE receives the listening port once the server accepts connections.
"""
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

ROUTES, LOG, PORTFILE = sys.argv[1:4]
LOG_LOCK = threading.Lock()
POSTS = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOG_LOCK, open(LOG, "a", encoding="utf-8") as log:
            log.write("%s\t%s\n" % (self.requestline, self.headers.get("User-Agent", "")))
        self.answer()

    def do_HEAD(self):
        with LOG_LOCK, open(LOG, "a", encoding="utf-8") as log:
            log.write("%s\t%s\n" % (self.requestline, self.headers.get("User-Agent", "")))
        self.answer(head=True)

    def do_POST(self):
        global POSTS
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with LOG_LOCK:
            POSTS += 1
            with open("%s.post%d.body" % (LOG, POSTS), "wb") as f:
                f.write(body)
            with open("%s.post%d.headers" % (LOG, POSTS), "w", encoding="utf-8") as f:
                f.write(self.headers.as_string())
            with open(LOG, "a", encoding="utf-8") as log:
                log.write("%s\t%s\n" % (self.requestline, self.headers.get("User-Agent", "")))
        self.answer()

    def answer(self, head=False):
        try:
            with open(ROUTES, encoding="utf-8") as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(urllib.parse.urlsplit(self.path).path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        time.sleep(route.get("delay", 0))
        if "bodyFile" in route:
            with open(route["bodyFile"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        body *= route.get("repeat", 1)
        status = route.get("status", 200)
        if head and route.get("headStatus"):
            status = route["headStatus"]
        self.send_response(status)
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if route.get("noLength"):
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        if head:
            return
        time.sleep(route.get("bodyDelay", 0))
        trickle = route.get("trickle", 0)
        if trickle:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(trickle)
        else:
            self.wfile.write(body)


def end_with_parent(parent):
    # A test that crashes never stops its stub; the stub then stops itself.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


threading.Thread(target=end_with_parent, args=(os.getppid(),), daemon=True).start()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(PORTFILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORTFILE + ".tmp", PORTFILE)
server.serve_forever()
