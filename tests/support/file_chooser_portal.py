"""A desktop portal with only a file chooser, standing in for the desktop's, for tests.

    /usr/bin/python3 tests/support/file_chooser_portal.py [--version=N] ANSWER...

Owns org.freedesktop.portal.Desktop on the session bus and prints "ready". Its FileChooser interface
says it is version N (4 unless given; Debian 12's portal is 3). Each OpenFile request is printed as
"open <JSON>" (parent_window, title and the options it understood) and answered with the next ANSWER:
a folder's path (chosen, response 0), "cancel" (response 1), "closed" (response 2: the chooser ended
another way, as xdg-desktop-portal-gtk answers Escape and a closed chooser window) or "odd" (response
3, which no portal documents). With no answer left, the request is never answered. It also answers what
GLib asks a portal in every program run with GTK_USE_PORTAL=1: no proxy, and a full network. Runs until it is
stopped (SIGTERM or SIGINT).
"""
import json
import signal
import sys
import urllib.parse

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
XML = """<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ProxyResolver">
    <method name="Lookup">
      <arg type="s" name="uri" direction="in"/>
      <arg type="as" name="proxies" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.NetworkMonitor">
    <method name="GetAvailable"><arg type="b" direction="out"/></method>
    <method name="GetMetered"><arg type="b" direction="out"/></method>
    <method name="GetConnectivity"><arg type="u" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>"""
# What GLib asks a portal for in every program once GTK_USE_PORTAL=1: no proxy, and a full network.
NETWORK = {"GetAvailable": GLib.Variant("(b)", (True,)), "GetMetered": GLib.Variant("(b)", (False,)),
           "GetConnectivity": GLib.Variant("(u)", (4,))}
REQUEST_XML = """<node><interface name="org.freedesktop.portal.Request"><method name="Close"/></interface></node>"""


def main(argv):
    answers = list(argv)
    version = 4
    if answers and answers[0].startswith("--version="):
        version = int(answers.pop(0).split("=", 1)[1])
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    request_info = Gio.DBusNodeInfo.new_for_xml(REQUEST_XML).interfaces[0]
    count = [0]

    def method_call(conn, sender, path, interface, method, args, invocation):
        if interface == "org.freedesktop.portal.ProxyResolver":
            invocation.return_value(GLib.Variant("(as)", (["direct://"],)))
            return
        if interface == "org.freedesktop.portal.NetworkMonitor":
            invocation.return_value(NETWORK[method])
            return
        parent, title, options = args.unpack()
        seen = {"parent_window": parent, "title": title}
        for key in ("modal", "directory", "multiple"):
            if key in options:
                seen[key] = options[key]
        if "current_folder" in options:
            seen["current_folder"] = bytes(options["current_folder"]).rstrip(b"\0").decode("utf-8", "replace")
        print("open " + json.dumps(seen, sort_keys=True), flush=True)
        count[0] += 1
        token = options.get("handle_token", "t%d" % count[0])
        handle = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        registration = conn.register_object(handle, request_info, lambda *a: a[-1].return_value(None), None, None)
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        if not answers:
            return
        answer = answers.pop(0)
        if answer == "cancel":
            response, results = 1, {}
        elif answer == "closed":
            response, results = 2, {}
        elif answer == "odd":
            response, results = 3, {}
        else:
            uri = "file://" + urllib.parse.quote(answer)
            response, results = 0, {"uris": GLib.Variant("as", [uri])}

        def respond():
            conn.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                             GLib.Variant("(ua{sv})", (response, results)))
            conn.unregister_object(registration)
            return False
        GLib.timeout_add(100, respond)

    def get_property(conn, sender, path, interface, name):
        return GLib.Variant("u", {"org.freedesktop.portal.FileChooser": version,
                                  "org.freedesktop.portal.NetworkMonitor": 3}.get(interface, 1))

    for info in Gio.DBusNodeInfo.new_for_xml(XML).interfaces:
        bus.register_object(PATH, info, method_call, get_property, None)
    failed = []

    def lost(*_):
        print("file_chooser_portal: %s is owned by another program" % NAME, file=sys.stderr, flush=True)
        failed.append(True)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda *_: print("ready", flush=True), lost)
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, loop.quit)
    loop.run()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
