"""A minimal StatusNotifierWatcher on the session bus, standing in for a desktop panel's, for tests.

    /usr/bin/python3 tests/support/sni_watcher.py [--no-host] [--refuse]

Prints "ready" once it owns org.kde.StatusNotifierWatcher, then "item <bus name> <object path>" for
each item that registers. It says a host is registered (a panel that shows the items) unless started
with --no-host. With --refuse it answers every item's registration with an error and prints
"refused <service>". Runs until it is stopped (SIGTERM or SIGINT).
"""
import signal
import sys

from gi.repository import Gio, GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
ITEM_PATH = "/StatusNotifierItem"
XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>"""


class Watcher:
    def __init__(self, bus, host, refuse=False):
        self.bus = bus
        self.host = host
        self.refuse = refuse
        self.items = []  # "<bus name><path>", as hosts know them
        self.owners = {}  # item -> the unique name of the connection that registered it
        info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
        bus.register_object(PATH, info, self.method_call, self.get_property, None)
        bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                             "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, self.owner_changed)

    def emit(self, signal_name, args=None):
        self.bus.emit_signal(None, PATH, NAME, signal_name, args)

    def method_call(self, bus, sender, path, interface, method, args, invocation):
        service = args.unpack()[0]
        if method == "RegisterStatusNotifierHost":
            if not self.host:
                self.host = True
                self.emit("StatusNotifierHostRegistered")
            invocation.return_value(None)
            return
        if self.refuse:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "no items taken here")
            print("refused %s" % service, flush=True)
            return
        # A path alone names an object of the caller; anything else is a bus name with the usual path.
        name, item_path = (sender, service) if service.startswith("/") else (service, ITEM_PATH)
        owner = self.owner_of(name)
        if owner is None:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs", "no one owns " + name)
            return
        invocation.return_value(None)
        item = name + item_path
        if item in self.items:
            return
        self.items.append(item)
        self.owners[item] = owner
        print("item %s %s" % (name, item_path), flush=True)
        self.emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))

    def owner_of(self, name):
        if name.startswith(":"):
            return name
        try:
            reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetNameOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(s)"),
                                       Gio.DBusCallFlags.NONE, 5000, None)
        except GLib.Error:
            return None
        return reply.unpack()[0]

    def get_property(self, bus, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.host)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def owner_changed(self, bus, sender, path, interface, signal_name, args):
        name, old, new = args.unpack()
        if new:
            return
        for item in [i for i in self.items if self.owners.get(i) == old or i.startswith(name + "/")]:
            self.items.remove(item)
            self.owners.pop(item, None)
            self.emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (item,)))


def main(argv):
    host = "--no-host" not in argv
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(bus, host, "--refuse" in argv)
    failed = []

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("sni_watcher: %s is owned by another program" % NAME, file=sys.stderr, flush=True)
        failed.append(True)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, loop.quit)
    loop.run()
    del watcher
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
