#!/usr/bin/python3
"""A local HTTPS server for download tests, with a certificate authority of its own made at start.

Its first line on standard output is JSON: {"port": HTTPS port, "http_port": plain HTTP port,
"ca": file of the CA certificate that signed the server's certificate for 127.0.0.1}. Both listeners
serve the same routes, given as --route PATH=ROUTE (repeatable) or --routes FILE (a JSON object
{PATH: ROUTE}). A ROUTE is one of:
  file:F         200 with the bytes of file F, read at each request
  status:N       answer N with an empty body
  cut:N:F        promise all of F, send its first N bytes, then close the connection
  stall:N:F      promise all of F, send its first N bytes, then send nothing more
  trickle:N:F    promise all of F, send its first N bytes, then one more byte every half second
  unsized:F      all of F without a Content-Length, the end marked by closing the connection
  redirect:URL   302 to URL; "{https}" and "{http}" in it become this server's two origins
Any other path answers 404. The key and certificates live in a temporary folder removed at exit
(SIGTERM included).
"""
import argparse
import http.server
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading


def make_certificates(folder):
    """A CA and a server certificate for the IP address 127.0.0.1, valid for two days."""
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Korvo test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
            "-days", "2", "-extfile", ext, "-out", pem)
    return ca_pem, pem, key


def parse_route(text):
    kind, _, rest = text.partition(":")
    if kind in ("cut", "stall", "trickle"):
        count, _, path = rest.partition(":")
        return {"kind": kind, "count": int(count), "file": path}
    if kind in ("file", "unsized"):
        return {"kind": kind, "file": rest}
    if kind == "status":
        return {"kind": kind, "status": int(rest)}
    if kind == "redirect":
        return {"kind": kind, "url": rest}
    raise ValueError("unknown route: " + text)


def make_handler(routes, origins, stopping):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        tls = None

        def setup(self):
            if self.tls:
                self.request = self.tls.wrap_socket(self.request, server_side=True)
            super().setup()

        def do_GET(self):
            route = routes.get(self.path.split("?", 1)[0])
            if route is None:
                return self.answer(404)
            kind = route["kind"]
            if kind == "status":
                return self.answer(route["status"])
            if kind == "redirect":
                url = route["url"].replace("{https}", origins["https"]).replace("{http}", origins["http"])
                return self.answer(302, [("Location", url)])
            with open(route["file"], "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if kind != "unsized":
                self.send_header("Content-Length", str(len(body)))
            if kind != "file":
                self.send_header("Connection", "close")
            self.end_headers()
            if kind == "file":
                self.wfile.write(body)
                return
            if kind == "unsized":
                self.wfile.write(body)
                self.close_connection = True
                return
            sent = route["count"]
            self.wfile.write(body[:sent])
            self.wfile.flush()
            if kind == "stall":
                while not stopping.wait(0.2):
                    pass
            if kind == "trickle":
                while sent < len(body) and not stopping.wait(0.5):
                    try:
                        self.wfile.write(body[sent:sent + 1])
                        self.wfile.flush()
                    except OSError:
                        break
                    sent += 1
            self.close_connection = True

        def answer(self, status, headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that refuses the certificate or hangs up is part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--route", action="append", default=[])
    parser.add_argument("--routes")
    args = parser.parse_args()
    routes = {}
    if args.routes:
        with open(args.routes) as f:
            routes.update({path: parse_route(text) for path, text in json.load(f).items()})
    for item in args.route:
        path, _, text = item.partition("=")
        routes[path] = parse_route(text)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    stopping = threading.Event()
    with tempfile.TemporaryDirectory(prefix="korvo-https-") as folder:
        ca_pem, pem, key = make_certificates(folder)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(pem, key)
        origins = {}
        secure_handler = type("SecureHandler", (make_handler(routes, origins, stopping),), {"tls": tls})
        secure = Server(("127.0.0.1", 0), secure_handler)
        plain = Server(("127.0.0.1", 0), make_handler(routes, origins, stopping))
        origins["https"] = "https://127.0.0.1:%d" % secure.server_address[1]
        origins["http"] = "http://127.0.0.1:%d" % plain.server_address[1]
        threading.Thread(target=plain.serve_forever, daemon=True).start()
        print(json.dumps({"port": secure.server_address[1], "http_port": plain.server_address[1], "ca": ca_pem}),
              flush=True)
        try:
            secure.serve_forever()
        finally:
            stopping.set()


if __name__ == "__main__":
    main()
