"""Small HTTP servers on this machine that remember what they were asked."""
import http.server
import json
import socket
import threading


class CountingServer:
    """Answers every GET with a page of its own, or the JSON value `replies` holds for the path, and keeps
    the paths it was asked for, in order. host "::1" listens on the IPv6 loopback address."""

    def __init__(self, port=0, host="127.0.0.1", replies=None):
        paths = self.paths = []
        replies = replies or {}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                reply = replies.get(self.path)
                body = b"<h1>not your Studio</h1>" if reply is None else json.dumps(reply).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html" if reply is None else "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

        self.server = Server((host, port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
