"""A minimal desktop portal with global shortcuts, standing in for a desktop's, for tests.

    /usr/bin/python3 tests/support/shortcut_portal.py ADDRESS

Owns org.freedesktop.portal.Desktop on the bus at ADDRESS and prints "ready". Every session may bind
shortcuts (each is bound with its preferred trigger) and be closed. The test drives it through
test.ShortcutPortal on the same object: Press(id) and Release(id) send Activated and Deactivated for
the session that bound id, stamped with the monotonic clock in milliseconds, Decline(true) makes the user turn down the bindings that follow, and
Bound() lists the open sessions' shortcuts as (session, id, preferred trigger), with empty id and
trigger for a session that has none. Runs until stopped.
"""
import signal
import sys
import time

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
XML = """<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="test.ShortcutPortal">
    <method name="Press"><arg type="s" direction="in"/></method>
    <method name="Release"><arg type="s" direction="in"/></method>
    <method name="Decline"><arg type="b" direction="in"/></method>
    <method name="Bound"><arg type="a(sss)" direction="out"/></method>
  </interface>
</node>"""
SESSION_XML = """<node>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
</node>"""


class Portal:
    def __init__(self, bus):
        self.bus = bus
        self.decline = False
        self.sessions = {}  # session path -> {"registration": id, "shortcuts": [(id, trigger)]}
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        for info in node.interfaces:
            bus.register_object(PATH, info, self.method_call, self.get_property, None)
        self.session_info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]

    def get_property(self, bus, sender, path, interface, name):
        return GLib.Variant("u", 2) if name == "version" else None

    def respond(self, request, response, results):
        """Answers a request once its handle has reached the caller, as a portal does."""
        def send():
            self.bus.emit_signal(None, request, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (response, results)))
            return False
        GLib.idle_add(send)

    def method_call(self, bus, sender, path, interface, method, args, invocation):
        args = args.unpack()
        caller = sender[1:].replace(".", "_")
        if method == "CreateSession":
            options = args[0]
            request = "%s/request/%s/%s" % (PATH, caller, options["handle_token"])
            session = "%s/session/%s/%s" % (PATH, caller, options["session_handle_token"])
            registration = bus.register_object(session, self.session_info, self.session_call, None, None)
            self.sessions[session] = {"registration": registration, "shortcuts": []}
            invocation.return_value(GLib.Variant("(o)", (request,)))
            self.respond(request, 0, {"session_handle": GLib.Variant("s", session)})
        elif method == "BindShortcuts":
            session, shortcuts, _, options = args
            request = "%s/request/%s/%s" % (PATH, caller, options["handle_token"])
            invocation.return_value(GLib.Variant("(o)", (request,)))
            if self.decline or session not in self.sessions:
                self.respond(request, 1, {})
                return
            bound = [(id, props.get("preferred_trigger", "")) for id, props in shortcuts]
            self.sessions[session]["shortcuts"] = bound
            self.respond(request, 0, {"shortcuts": GLib.Variant(
                "a(sa{sv})", [(id, {"trigger_description": GLib.Variant("s", trigger)}) for id, trigger in bound])})
        elif method in ("Press", "Release"):
            for session, state in self.sessions.items():
                if any(id == args[0] for id, _ in state["shortcuts"]):
                    bus.emit_signal(None, PATH, SHORTCUTS, "Activated" if method == "Press" else "Deactivated",
                                    GLib.Variant("(osta{sv})", (session, args[0], int(time.monotonic() * 1000), {})))
            invocation.return_value(None)
        elif method == "Decline":
            self.decline = args[0]
            invocation.return_value(None)
        elif method == "Bound":
            bound = [(session, id, trigger) for session, state in self.sessions.items()
                     for id, trigger in state["shortcuts"] or [("", "")]]
            invocation.return_value(GLib.Variant("(a(sss))", (bound,)))

    def session_call(self, bus, sender, path, interface, method, args, invocation):
        state = self.sessions.pop(path, None)
        invocation.return_value(None)
        if state:
            bus.unregister_object(state["registration"])


def main(argv):
    loop = GLib.MainLoop()
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    bus = Gio.DBusConnection.new_for_address_sync(argv[0], flags, None, None)
    portal = Portal(bus)
    failed = []

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("shortcut_portal: %s is owned by another program" % NAME, file=sys.stderr, flush=True)
        failed.append(True)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, loop.quit)
    loop.run()
    del portal
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
