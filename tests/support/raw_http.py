"""HTTP/1.1 without keep-alive from a source address of the caller's choosing, and the
ContentDirectory Browse request: what the peers and benchmarks that drive the service from
addresses of their own (inside their network namespaces) send it."""
import re
import socket
import urllib.parse

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"


def exchange(host, port, request, source, timeout, chunk=65536):
    """One request on a new connection from `source`, read until its Content-Length is in or
    the service closes; returns (status, headers text, body). Status 0 when no answer came."""
    with socket.create_connection((host, port), timeout=timeout, source_address=(source, 0)) as s:
        s.sendall(request)
        data = b""
        while True:
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0:
                head = data[:head_end].decode("latin-1")
                match = re.search(r"(?im)^content-length:\s*(\d+)", head)
                if match and len(data) - head_end - 4 >= int(match.group(1)):
                    break
            received = s.recv(chunk)
            if not received:
                break
            data += received
    head_end = data.find(b"\r\n\r\n")
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    return status, data[:head_end].decode("latin-1"), data[head_end + 4:]


def browse_request(control, object_id, flag="BrowseDirectChildren", start=0):
    """The Browse of `object_id` (all of it from `start`) for the control URL; returns the URL's
    parts and the request's bytes."""
    url = urllib.parse.urlsplit(control)
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Browse xmlns:u="%s"><ObjectID>%s</ObjectID><BrowseFlag>%s</BrowseFlag><Filter>*</Filter>'
            '<StartingIndex>%d</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>'
            '</u:Browse></s:Body></s:Envelope>'
            % (CDS, object_id.replace("&", "&amp;").replace("<", "&lt;"), flag, start))
    request = ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
               "SOAPACTION: \"%s#Browse\"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
               % (url.path, url.netloc, CDS, len(body.encode()))).encode() + body.encode()
    return url, request
