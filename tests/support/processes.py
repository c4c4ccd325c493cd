"""A process tree as /proc shows it: its processes, their memory and their CPU time."""
import os


def proc_file(pid, name):
    """The text of /proc/PID/NAME, or None once the process is gone."""
    try:
        with open("/proc/%s/%s" % (pid, name)) as f:
            return f.read()
    except OSError:
        return None


def tree_pids(root_pid, skip_names=("node", "korvo-node")):
    """A process and its descendants, leaving the Studio's Node.js out."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = proc_file(entry, "stat")
        if stat is None:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        comm = proc_file(pid, "comm")
        if comm is None or comm.strip() in skip_names:
            continue
        found.append(pid)
    return found


def tree_sum(root_pid, name, value):
    """The sum of value(text of /proc/PID/NAME) over the process tree; processes gone meanwhile count 0."""
    total = 0
    for pid in tree_pids(root_pid):
        text = proc_file(pid, name)
        if text is not None:
            total += value(text)
    return total


def rss_kib(status):
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    return int(fields.get("VmRSS", "0 kB").split()[0])


def cpu_ticks(stat):
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def tree_rss_kib(root_pid):
    return tree_sum(root_pid, "status", rss_kib)


def tree_cpu_seconds(root_pid):
    """User and system time the process tree has used so far."""
    return tree_sum(root_pid, "stat", cpu_ticks) / os.sysconf("SC_CLK_TCK")
