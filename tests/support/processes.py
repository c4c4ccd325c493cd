"""A process tree as /proc shows it: its processes, their memory and their CPU time."""
import os


def proc_file(pid, name):
    """The text of /proc/PID/NAME, or None once the process is gone."""
    try:
        with open("/proc/%s/%s" % (pid, name)) as f:
            return f.read()
    except OSError:
        return None


def running_file(pid):
    """The device and inode of the program file PID runs, or None once the process is gone."""
    try:
        st = os.stat("/proc/%s/exe" % pid)
    except OSError:
        return None
    return st.st_dev, st.st_ino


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


def studio_pid(shell):
    """The stand-in Studio the shell started, or None."""
    for pid in tree_pids(shell.pid, skip_names=()):
        if (proc_file(pid, "comm") or "").strip() == "korvo-node":
            return pid
    return None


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


def smaps_kib(rollup):
    """USS (the process's private pages: what ending it would free) and PSS (its share of every page it
    maps, shared library pages divided among their users) from the text of /proc/PID/smaps_rollup."""
    fields = {}
    for line in rollup.splitlines():
        name, _, rest = line.partition(":")
        parts = rest.split()
        if len(parts) == 2 and parts[1] == "kB":
            fields[name] = int(parts[0])
    uss = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0) + fields.get("Private_Hugetlb", 0)
    return {"uss": uss, "pss": fields.get("Pss", 0)}


def tree_memory_kib(root_pid):
    """USS and PSS of the process tree (the Studio's Node.js left out), in total and by process name:
    {"uss": .., "pss": .., "by_name": {comm: {"uss": .., "pss": ..}}}; processes gone meanwhile count 0."""
    total = {"uss": 0, "pss": 0, "by_name": {}}
    for pid in tree_pids(root_pid):
        rollup = proc_file(pid, "smaps_rollup")
        if rollup is None:
            continue
        m = smaps_kib(rollup)
        name = (proc_file(pid, "comm") or "?").strip()
        mine = total["by_name"].setdefault(name, {"uss": 0, "pss": 0})
        for k in ("uss", "pss"):
            total[k] += m[k]
            mine[k] += m[k]
    return total
