"""`corvane top` driven in a private tmux server: what it draws at two sizes,
how it redraws on resize, and how it quits."""
import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys
import time
import uuid

import pytest

from conftest import wait_until_writes_block

CORE_CELL = re.compile(r"(?:^|\s)(\d+) \[[| ]*\]\s+\d+\.\d%")
MORE_CORES = re.compile(r"\+(\d+) more cores")


class Tmux:
    def __init__(self):
        self.base = ["tmux", "-L", f"corvane-test-{os.getpid()}-{uuid.uuid4().hex[:8]}",
                     "-f", "/dev/null"]

    def __call__(self, *args):
        return subprocess.run([*self.base, *args], capture_output=True, text=True,
                              timeout=10, check=True).stdout

    def start(self, command, width, height, after=":"):
        # The shell outlives a Ctrl-C (its trap is not inherited), reports
        # the exit status, runs `after` and then waits for kill-server.
        script = f"trap : INT; {command}; echo corvane-exit=$?; {after}; exec sleep 120"
        # Without a status line the pane is the whole window.
        self("start-server", ";", "set-option", "-g", "status", "off", ";",
             "new-session", "-d", "-s", "view", "-x", str(width), "-y", str(height),
             "sh", "-c", script)
        assert self.pane_size() == (width, height)

    def pane_command_pid(self):
        """The process id of what the pane's shell runs."""
        shell = self("display-message", "-p", "-t", "view", "#{pane_pid}").strip()
        with open(f"/proc/{shell}/task/{shell}/children") as children:
            return int(children.read().split()[0])

    def pane_size(self):
        size = self("display-message", "-p", "-t", "view", "#{pane_width} #{pane_height}")
        return tuple(int(n) for n in size.split())

    def screen(self):
        return self("capture-pane", "-p", "-t", "view").split("\n")

    def wait_for(self, test, what, seconds=15):
        deadline = time.monotonic() + seconds
        for _ in range(int(seconds / 0.1) + 1):
            lines = self.screen()
            if test(lines):
                return lines
            if time.monotonic() > deadline:
                break
            time.sleep(0.1)
        pytest.fail(f"no {what} within {seconds} s; the pane shows:\n" + "\n".join(lines))

    def kill(self):
        subprocess.run([*self.base, "kill-server"], capture_output=True, timeout=10)


@pytest.fixture
def tmux():
    server = Tmux()
    try:
        yield server
    finally:
        server.kill()


def top_command(tool, interval=0.2, env=""):
    return (f"env TERM=tmux-256color LANG=C.UTF-8 {env} {shlex.quote(tool)} top "
            f"--interval {interval}")


def in_own_pids(command, before=""):
    """command in a PID namespace of its own with its own /proc: the process
    list holds what the test started and nothing of the host's other work.
    `before` runs first in the same shell (say, a child); the shell is the
    namespace's first process, and when it ends every other one goes."""
    inner = f"{before} {command}"
    return f"unshare --pid --fork --mount-proc sh -c {shlex.quote(inner)}"


HEADING = re.compile(r"^\s*PID[v^]? ")


def drawn(lines):
    return bool(lines) and "corvane top" in lines[0] and any(HEADING.match(l) for l in lines)


FOOTER = "h Help"


def list_rows(lines):
    """The heading's columns and the rows of the process list as dicts."""
    start = next((i for i, l in enumerate(lines) if HEADING.match(l)), None)
    if start is None:
        return [], []
    heading = lines[start]
    names = heading.split()
    rows = []
    for line in lines[start + 1:]:
        if not line.strip() or line.startswith(FOOTER) or line.startswith("Filter:"):
            break
        fields = line.split(None, len(names) - 1)
        rows.append(dict(zip([n.rstrip("v^") for n in names], fields)))
    return names, rows


def check_view(lines, width, height, cores):
    """The whole view of a host with `cores` CPUs, once, fitting width x height."""
    assert len(lines) >= height and all(len(l) <= width for l in lines)
    assert "corvane top" in lines[0]
    heading = next(i for i, l in enumerate(lines) if HEADING.match(l))
    assert sum("corvane top" in l for l in lines[:heading]) == 1
    assert lines[1].startswith("CPU  [") and f"{cores} cores" in lines[1]

    shown = [int(core) for l in lines[2:heading] for core in CORE_CELL.findall(l)]
    more = [int(n) for l in lines for n in MORE_CORES.findall(l)]
    assert shown == list(range(len(shown))), "cores in order, none twice"
    assert len(shown) + sum(more) == cores
    assert shown, "at least a row of cores"

    memory = [l for l in lines if l.startswith("Mem  [")]
    assert len(memory) == 1 and "avail" in memory[0] and "cache" in memory[0]
    tasks = [l for l in lines if l.startswith("Tasks ")]
    assert len(tasks) == 1 and re.search(r"Tasks \d+: \d+ run, \d+ sleep, \d+ zombie", tasks[0])
    assert re.search(r"Load \d+\.\d\d \d+\.\d\d \d+\.\d\d", tasks[0]), tasks[0]
    if height >= 24:  # the first lines to give way on a low terminal
        assert sum(l.startswith("Net ") for l in lines) == 1
    names, rows = list_rows(lines)
    assert names[0] == "PID" and names[-1] == "COMMAND"
    assert rows and all(r["PID"].isdigit() for r in rows)
    assert lines[height - 1].startswith(FOOTER)
    return lines


def net_names(lines, host_interfaces):
    line = next(l for l in lines if l.startswith("Net "))
    return [name for name in host_interfaces if re.search(rf"(?:^|\s){re.escape(name)} rx ", line)]


@pytest.mark.parametrize("width, height", [(80, 24), (200, 50)])
def test_view_fits_the_terminal_and_quits_on_q(tool, tmux, host_cores, host_interfaces, width, height):
    tmux.start(top_command(tool), width, height)
    # A whole frame: the footer on the last line (a capture may fall inside a redraw).
    whole = tmux.wait_for(lambda ls: drawn(ls) and len(ls) >= height and ls[height - 1].startswith(FOOTER), "view")
    lines = check_view(whole, width, height, host_cores)
    assert net_names(lines, host_interfaces), "the network line names no interface of this host"
    tmux("send-keys", "-t", "view", "q")
    lines = tmux.wait_for(lambda ls: exited(ls), "exit")
    assert "corvane-exit=0" in "\n".join(lines)
    assert tmux("display-message", "-p", "-t", "view", "#{alternate_on}").strip() == "0"


def test_ctrl_c_quits_and_restores_the_terminal(tool, tmux):
    tmux.start(top_command(tool), 80, 24)
    tmux.wait_for(drawn, "view")
    tmux("send-keys", "-t", "view", "C-c")
    lines = tmux.wait_for(lambda ls: exited(ls), "exit")
    assert "corvane-exit=0" in "\n".join(lines)
    assert tmux("display-message", "-p", "-t", "view", "#{alternate_on}").strip() == "0"
    assert not any("corvane top" in l for l in lines), "the view was left on the screen"


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
def test_stop_signal_ends_a_view_on_a_stopped_terminal_within_a_second(tool, tmux, signum):
    tmux.start(top_command(tool), 80, 24, after="stty -a")
    tmux.wait_for(drawn, "view")
    view = tmux.pane_command_pid()
    tmux("send-keys", "-t", "view", "C-s")  # the terminal stops its output
    wait_until_writes_block(view)
    start = time.monotonic()
    os.kill(view, signum)
    while os.path.exists(f"/proc/{view}") and time.monotonic() - start < 5:
        time.sleep(0.02)
    took = time.monotonic() - start
    tmux("send-keys", "-t", "view", "C-q")
    # stty's local modes (icanon or -icanon) come on its last lines: wait for
    # them, not only its first line, before reading them.
    lines = tmux.wait_for(lambda ls: any(re.search(r"(^|\s)-?icanon\b", l) for l in ls),
                          "stty after the exit")
    assert took < 1.5
    text = "\n".join(lines)
    assert "corvane-exit=0" in text
    modes = set(re.findall(r"-?\w+", text[text.index("corvane-exit="):]))
    assert {"icanon", "echo"} <= modes, "the terminal's modes were not restored"


def test_resize_redraws_without_leftovers(tool, tmux, host_cores):
    tmux.start(top_command(tool), 200, 50)
    tmux.wait_for(drawn, "view")
    for width, height in [(80, 24), (80, 12), (120, 40)]:
        tmux("resize-window", "-t", "view", "-x", str(width), "-y", str(height))
        lines = tmux.wait_for(
            # The title ends at the new right edge, the keys on the new last row.
            lambda ls: len(ls) >= height and width - 12 < len(ls[0].rstrip()) <= width
            and ls[height - 1].startswith(FOOTER) and drawn(ls),
            f"view at {width}x{height}")
        assert tmux.pane_size() == (width, height)
        check_view(lines, width, height, host_cores)
    tmux("send-keys", "-t", "view", "q")
    lines = tmux.wait_for(lambda ls: exited(ls), "exit")
    assert "corvane-exit=0" in "\n".join(lines)


# A core's cell with its colours: number, then the bar as htop draws it,
# one run of '|' per CPU mode in the mode's colour (user green, system red,
# interrupts yellow, ...), then the usage.
COLOURED_CELL = re.compile(r"(\d+) \[((?:\x1b\[3\dm\|+)*)(?:\x1b\[39m)?( *)\]\s+(\d+\.\d)%")
MODE_RUN = re.compile(r"\x1b\[(3\d)m(\|+)")
# The shell's report of top's exit status; the process list may show the
# shell's own command line, which names the marker without digits.
EXIT_REPORT = re.compile(r"corvane-exit=\d")


def exited(lines):
    return any(EXIT_REPORT.search(l) for l in lines)


MODE_ORDER = ["34", "32", "31", "33", "36", "30"]  # nice, user, system, interrupts, steal, I/O wait
NICE_BLUE, USER_GREEN, SYSTEM_RED = "34", "32", "31"


def test_core_bars_follow_usage_in_length_and_mode_in_colour(tool, tmux):
    cpu = min(os.sched_getaffinity(0))
    spin = "import time\nend = time.monotonic() + 60\nwhile time.monotonic() < end: pass"
    busy = subprocess.Popen([sys.executable, "-c", spin], stdin=subprocess.DEVNULL,
                            preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    try:
        tmux.start(top_command(tool), 200, 50)
        for _ in range(150):
            text = tmux("capture-pane", "-e", "-p", "-t", "view")
            cells = {int(c[0]): c[1:] for c in COLOURED_CELL.findall(text)}
            if cpu in cells and float(cells[cpu][2]) >= 80:
                break
            time.sleep(0.1)
        else:
            pytest.fail(f"core {cpu} never showed the busy loop; the pane shows:\n{text}")
        for core, (bar, rest, percent) in cells.items():
            runs = MODE_RUN.findall(bar)
            filled = sum(len(r) for _, r in runs)
            assert abs(filled - float(percent) / 100 * (filled + len(rest))) <= 1.5, (core, percent)
            colours = [c for c, _ in runs]
            assert colours == sorted(colours, key=MODE_ORDER.index), (core, "modes out of order")
        # A loop in Python is user time (nice time when the suite itself runs
        # niced): the busy core's bar has that colour, and most of it is that
        # colour unless the host is busy with other work.
        own = NICE_BLUE if os.getpriority(os.PRIO_PROCESS, busy.pid) > 0 else USER_GREEN
        runs = dict((c, len(r)) for c, r in MODE_RUN.findall(cells[cpu][0]))
        assert runs.get(own, 0) > 0, runs
        if os.getloadavg()[0] < len(os.sched_getaffinity(0)) / 2:
            assert runs[own] >= 0.7 * sum(runs.values()), runs
    finally:
        busy.kill()
        busy.wait()


def test_tiny_terminals_keep_the_view_running(tool, tmux):
    tmux.start(top_command(tool), 80, 24)
    tmux.wait_for(drawn, "view")
    # Down to no room for a core row, a list or even the title, and back.
    for width, height in [(30, 6), (20, 4), (10, 3), (1, 1), (41, 9)]:
        tmux("resize-window", "-t", "view", "-x", str(width), "-y", str(height))
        assert tmux.pane_size() == (width, height)
        time.sleep(0.5)  # a few refreshes at this size
        lines = tmux.screen()
        assert not exited(lines), "\n".join(lines)
    tmux.wait_for(lambda ls: ls[0].startswith(" corvane top") and ls[8].startswith(FOOTER),
                  "view at 41x9")
    tmux("send-keys", "-t", "view", "q")
    lines = tmux.wait_for(lambda ls: exited(ls), "exit")
    assert "corvane-exit=0" in "\n".join(lines)


def test_without_a_terminal_it_says_so_and_exits_2(run):
    result = run("top")
    assert result.returncode == 2
    assert "terminal" in result.stderr.decode()
    assert "--batch" in result.stderr.decode()
    assert result.stdout == b""


# ---------------------------------------------------------------- the list
# In a PID namespace of its own the view is PID 1 and lists only what the
# test starts beside it, so the host's other work cannot outrank it.

BUSY = "yes > /dev/null &"
# 200 MiB touched page by page, then held until killed.
HOG = ("/usr/bin/python3 -c 'import time; b = bytearray(200 << 20); "
       "b[::4096] = b\"x\" * len(b[::4096]); time.sleep(120)' &")


def first_row(lines):
    return list_rows(lines)[1][0] if drawn(lines) and list_rows(lines)[1] else {}


def refreshes(interval, count):
    """Seconds that count refreshes take, and the view's start."""
    return 1.0 + interval * count


def test_busy_process_tops_the_cpu_sort_within_two_refreshes(tool, tmux):
    interval = 0.5
    tmux.start(in_own_pids(top_command(tool, interval), BUSY), 200, 50)
    lines = tmux.wait_for(lambda ls: first_row(ls).get("COMMAND") == "yes", "yes first",
                          seconds=refreshes(interval, 2))
    names, rows = list_rows(lines)
    assert "CPU%v" in names, "CPU% is the sort column, highest first"
    assert [float(r["CPU%"]) for r in rows] == sorted((float(r["CPU%"]) for r in rows), reverse=True)


def test_large_process_tops_the_memory_sort(tool, tmux):
    tmux.start(in_own_pids(top_command(tool), HOG), 200, 50)
    tmux.wait_for(drawn, "view")
    tmux("send-keys", "-t", "view", "M")
    lines = tmux.wait_for(lambda ls: "python3" in first_row(ls).get("COMMAND", "")
                          and first_row(ls)["RES"].endswith("M") and float(first_row(ls)["RES"][:-1]) >= 200,
                          "the 200 MiB process first")
    names, rows = list_rows(lines)
    assert "MEM%v" in names
    assert float(rows[0]["MEM%"]) > 0


def row_values(rows, key):
    return [r[key] for r in rows]


def test_every_sort_key(tool, tmux):
    tmux.start(in_own_pids(top_command(tool), BUSY + " " + HOG), 200, 50)
    tmux.wait_for(lambda ls: len(list_rows(ls)[1]) >= 3 if drawn(ls) else False, "three processes")

    def seconds(time_plus):
        minutes, rest = time_plus.split(":")
        return int(minutes) * 60 + float(rest)

    def resident(text):
        units = {"B": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
        return float(text[:-1]) * units[text[-1]]

    checks = [
        ("N", "PID^", lambda rows: row_values(rows, "PID") == sorted(row_values(rows, "PID"), key=int)),
        ("T", "TIME+v", lambda rows: [seconds(t) for t in row_values(rows, "TIME+")]
         == sorted((seconds(t) for t in row_values(rows, "TIME+")), reverse=True)),
        ("M", "MEM%v", lambda rows: [resident(r) for r in row_values(rows, "RES")]
         == sorted((resident(r) for r in row_values(rows, "RES")), reverse=True)),
        ("P", "CPU%v", lambda rows: [float(c) for c in row_values(rows, "CPU%")]
         == sorted((float(c) for c in row_values(rows, "CPU%")), reverse=True)),
        ("I", "CPU%^", lambda rows: [float(c) for c in row_values(rows, "CPU%")]
         == sorted(float(c) for c in row_values(rows, "CPU%"))),
        # The next column to the right or left, each in its natural order.
        (">", "MEM%v", lambda rows: True),
        (">", "RESv", lambda rows: True),
        (">", "THRv", lambda rows: True),
        ("<", "RESv", lambda rows: True),
        ("<", "MEM%v", lambda rows: True),
        ("<", "CPU%v", lambda rows: True),
        ("<", "NIv", lambda rows: True),
    ]
    for key, marked, ordered in checks:
        tmux("send-keys", "-t", "view", key)
        lines = tmux.wait_for(lambda ls: drawn(ls) and marked in list_rows(ls)[0] and ordered(list_rows(ls)[1]),
                              f"sort by {marked} after {key}", seconds=5)
        assert sum(name.endswith(("v", "^")) for name in list_rows(lines)[0]) == 1


def test_filter_keeps_matching_rows_and_esc_clears_it(tool, tmux):
    tmux.start(in_own_pids(top_command(tool), BUSY + " " + HOG), 200, 50)
    tmux.wait_for(lambda ls: len(list_rows(ls)[1]) >= 3 if drawn(ls) else False, "three processes")
    tmux("send-keys", "-t", "view", "/")
    tmux("send-keys", "-t", "view", "-l", "YES")  # case does not matter
    # yes, and the shell whose command line holds its name; not the view
    # nor the large process.
    def only_yes(ls):
        commands = row_values(list_rows(ls)[1], "COMMAND") if drawn(ls) else []
        return "yes" in commands and all("yes" in c for c in commands) and len(commands) == 2

    tmux.wait_for(lambda ls: only_yes(ls) and ls[49].startswith("Filter: YES"), "only yes while typing")
    tmux("send-keys", "-t", "view", "Enter")
    tmux.wait_for(lambda ls: ls[49].startswith(FOOTER) and "filter: YES" in ls[49] and only_yes(ls),
                  "filter kept")
    tmux("send-keys", "-t", "view", "/", "Escape")
    tmux.wait_for(lambda ls: drawn(ls) and len(list_rows(ls)[1]) >= 3 and "filter:" not in ls[49],
                  "every row again")


def test_selection_stays_on_its_process_when_the_list_resorts(tool, tmux):
    # Without colours the selected row is drawn in reverse video.
    tmux.start(in_own_pids(top_command(tool, env="NO_COLOR=1"), BUSY + " " + HOG), 200, 50)
    tmux.wait_for(lambda ls: len(list_rows(ls)[1]) >= 3 if drawn(ls) else False, "three processes")

    def selected_pid():
        text = tmux("capture-pane", "-e", "-p", "-t", "view")
        assert not re.search(r"\x1b\[3[0-7]m", text), "a colour despite NO_COLOR"
        for line in text.split("\n"):
            # Reverse video (7) among the codes before the row's PID.
            m = re.match(r"((?:\x1b\[[0-9;]*m)+)\s*(\d+) ", line)
            if m and "7" in re.findall(r"\d+", m.group(1)):
                return int(m.group(2))
        return None

    tmux("send-keys", "-t", "view", "N", "Down")  # by PID; the second row
    time.sleep(0.5)
    chosen = selected_pid()
    assert chosen == int(list_rows(tmux.screen())[1][1]["PID"])
    for key in ["M", "T", "P", "I", "N"]:
        tmux("send-keys", "-t", "view", key)
        time.sleep(0.5)  # two refreshes
        assert selected_pid() == chosen, f"after {key}"
    tmux("send-keys", "-t", "view", "End")
    time.sleep(0.3)
    _, rows = list_rows(tmux.screen())
    assert selected_pid() == int(rows[-1]["PID"])
    tmux("send-keys", "-t", "view", "Home")
    time.sleep(0.3)
    _, rows = list_rows(tmux.screen())
    assert selected_pid() == int(rows[0]["PID"])


def test_scrolling_moves_through_a_long_list(tool, tmux):
    sleepers = "for i in $(seq 60); do sleep 120 & done;"
    tmux.start(in_own_pids(top_command(tool), sleepers), 100, 20)
    tmux.wait_for(lambda ls: drawn(ls) and len(list_rows(ls)[1]) >= 3, "a full list")
    tmux("send-keys", "-t", "view", "N")
    lines = tmux.wait_for(lambda ls: drawn(ls) and list_rows(ls)[1][0]["PID"] == "1", "PID 1 first")
    page = len(list_rows(lines)[1])
    tmux("send-keys", "-t", "view", "NPage", "NPage")
    lines = tmux.wait_for(lambda ls: drawn(ls) and int(list_rows(ls)[1][0]["PID"]) > 1, "a later page")
    tmux("send-keys", "-t", "view", "End")
    lines = tmux.wait_for(lambda ls: drawn(ls) and len(list_rows(ls)[1]) == page
                          and int(list_rows(ls)[1][-1]["PID"]) >= 60, "the end")
    tmux("send-keys", "-t", "view", "Home")
    tmux.wait_for(lambda ls: drawn(ls) and list_rows(ls)[1][0]["PID"] == "1", "the start again")
    for _ in range(3):
        tmux("send-keys", "-t", "view", "Down")
    tmux("send-keys", "-t", "view", "PPage", "Up", "Up")
    tmux.wait_for(lambda ls: drawn(ls) and list_rows(ls)[1][0]["PID"] == "1", "still at the start")


def test_a_view_without_sighup_ends_when_its_terminal_goes(tool, tmux):
    # The first process of a PID namespace ignores the hang-up signal.
    tmux.start(f"unshare --pid --fork --mount-proc {top_command(tool)}", 80, 24)
    tmux.wait_for(drawn, "view")
    unshare = tmux.pane_command_pid()
    with open(f"/proc/{unshare}/task/{unshare}/children") as children:
        view = int(children.read().split()[0])
    tmux.kill()
    deadline = time.monotonic() + 5
    while os.path.exists(f"/proc/{view}") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not os.path.exists(f"/proc/{view}"), "the view went on without its terminal"


@pytest.mark.parametrize("key", ["h", "?", "F1"])
def test_help_screen_and_back(tool, tmux, key):
    tmux.start(top_command(tool), 100, 30)
    tmux.wait_for(drawn, "view")
    tmux("send-keys", "-t", "view", key)
    lines = tmux.wait_for(lambda ls: ls[0].startswith("corvane top: keys"), "the help screen")
    text = "\n".join(lines)
    for words in ["sort by CPU%", "sort by memory", "sort by CPU time", "sort by PID", "filter", "quit"]:
        assert words in text
    time.sleep(0.5)  # refreshes keep the help up
    assert tmux.screen()[0].startswith("corvane top: keys")
    tmux("send-keys", "-t", "view", "x")
    tmux.wait_for(drawn, "the view again")


def test_narrow_terminals_drop_columns_in_order(tool, tmux):
    tmux.start(top_command(tool), 120, 30)
    tmux.wait_for(drawn, "view")
    previous = None
    for width in [120, 70, 60, 50, 40, 30, 20]:
        tmux("resize-window", "-t", "view", "-x", str(width), "-y", "30")
        lines = tmux.wait_for(lambda ls: drawn(ls) and len(ls[0].rstrip()) <= width
                              and all(len(l) <= width for l in ls), f"view at {width}", seconds=5)
        time.sleep(0.3)
        names = [n.rstrip("v^") for n in list_rows(tmux.screen())[0]]
        assert names[0] == "PID" and names[-1] == "COMMAND", names
        if previous is not None:
            assert set(names) <= set(previous), (width, names, previous)
        previous = names
    assert previous == ["PID", "COMMAND"] or "CPU%" in previous  # CPU% goes last but one


def test_every_size_from_1x1_to_300x100(tool, tmux, host_cores):
    tmux.start(top_command(tool), 300, 100)
    tmux.wait_for(drawn, "view")
    for width, height in [(1, 1), (2, 1), (1, 5), (3, 2), (12, 4), (300, 3), (40, 100), (300, 100),
                          (80, 24), (5, 80)]:
        tmux("resize-window", "-t", "view", "-x", str(width), "-y", str(height))
        assert tmux.pane_size() == (width, height)
        time.sleep(0.4)
        lines = tmux.screen()
        assert all(len(l) <= width for l in lines), (width, height)
        assert not exited(lines), "\n".join(lines)
    tmux("resize-window", "-t", "view", "-x", "300", "-y", "100")
    lines = tmux.wait_for(lambda ls: drawn(ls) and ls[99].startswith(FOOTER), "view at 300x100")
    check_view(lines, 300, 100, host_cores)
    tmux("send-keys", "-t", "view", "q")
    lines = tmux.wait_for(lambda ls: exited(ls), "exit")
    assert "corvane-exit=0" in "\n".join(lines)


# --------------------------------------------------------------- --batch

def test_batch_prints_plain_screens_like_top_b(run, host_cores):
    env = dict(os.environ, COLUMNS="150", LANG="C.UTF-8")
    result = run("top", "--batch", "-n", "2", "--interval", "0.2", env=env)
    assert result.returncode == 0, result.stderr
    text = result.stdout.decode()
    assert "\x1b" not in text, "no terminal codes in batch output"
    screens = [s for s in text.split("\n\n") if s.strip()]
    assert len(screens) == 2
    for screen in screens:
        lines = screen.split("\n")
        assert lines[0].startswith(" corvane top") and all(len(l) <= 150 for l in lines)
        # Without colours each mode has its character: user |, nice +,
        # system #, interrupts !, steal ~, I/O wait .
        shown = [int(core) for l in lines for core in re.findall(r"(?:^|\s)(\d+) \[[|+#!~. ]*\]\s+\d+\.\d%", l)]
        assert shown == list(range(host_cores)), "every core in batch"
        names, rows = list_rows(lines)
        mine = [r for r in rows if int(r["PID"]) == result_pid(rows)]
        assert mine, "the batch run lists itself"
        # Every process, not a screenful: about as many rows as /proc has now.
        now = len([d for d in os.listdir("/proc") if d.isdigit()])
        assert abs(len(rows) - now) < max(50, now // 4)


def result_pid(rows):
    """The PID of the row that is the batch run itself."""
    return next((int(r["PID"]) for r in rows if "top --batch -n 2" in r.get("COMMAND", "")), -1)


@pytest.mark.parametrize("args, message", [
    (["--iterations", "2"], "--iterations needs --batch"),
    (["--batch", "-n", "0"], "--iterations"),
    (["--batch", "--sort", "colour"], "--sort"),
])
def test_batch_options_are_checked(run, args, message):
    result = run("top", *args)
    assert result.returncode == 2
    assert message in result.stderr.decode()


def meminfo():
    with open("/proc/meminfo") as f:
        return {l.split(":")[0]: int(l.split()[1]) * 1024 for l in f}


def human(nbytes):
    """The tool's binary units, for comparing what it prints."""
    units, value, unit = "BKMGTPE", float(nbytes), 0
    while value >= 1024 and unit < 6:
        value /= 1024
        unit += 1
    return f"{value:.0f}B" if unit == 0 else (f"{value:.1f}" if value < 99.95 else f"{value:.0f}") + units[unit]


def test_header_figures_agree_with_this_host(run):
    """The load, tasks, memory, swap and pressure lines against /proc, read
    just before and after one batch screen."""
    def loadavg():
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])

    def pids():
        return len([d for d in os.listdir("/proc") if d.isdigit()])

    load_before, pids_before, mem = loadavg(), pids(), meminfo()
    result = run("top", "--batch", "-n", "1", "--interval", "0.1", env=dict(os.environ, COLUMNS="200"))
    load_after, pids_after = loadavg(), pids()
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().split("\n")
    tasks = next(l for l in lines if l.startswith("Tasks "))
    shown_load = re.search(r"Load (\S+ \S+ \S+)", tasks).group(1)
    assert shown_load in (load_before, load_after)
    total = int(re.match(r"Tasks (\d+):", tasks).group(1))
    assert min(pids_before, pids_after) - 50 <= total <= max(pids_before, pids_after) + 50
    memory = next(l for l in lines if l.startswith("Mem "))
    assert memory.endswith("/" + human(mem["MemTotal"])), memory
    swap = next(l for l in lines if l.startswith("Swp "))
    if mem["SwapTotal"] == 0:
        assert swap.rstrip().endswith("none"), swap
    else:
        assert swap.rstrip().endswith("/" + human(mem["SwapTotal"])), swap
    pressure = next(l for l in lines if l.startswith("PSI "))
    try:
        with open("/proc/pressure/cpu") as f:
            f.read()
        assert re.search(r"some 10s: cpu \d+\.\d\d% memory \d+\.\d\d% io \d+\.\d\d%", pressure), pressure
    except OSError:
        assert "not available" in pressure


def test_a_dumb_terminal_gets_plain_screens_of_its_size(tool, tmux):
    tmux.start(f"env TERM=dumb LANG=C.UTF-8 {shlex.quote(tool)} top --interval 0.2", 80, 24)
    lines = tmux.wait_for(lambda ls: sum(l.startswith(" corvane top") for l in ls) >= 1
                          and any(HEADING.match(l) for l in ls), "a plain screen")
    text = tmux("capture-pane", "-e", "-p", "-t", "view")
    assert not re.search(r"\x1b\[(3[0-7]|7)m", text), "colours or reverse video on a dumb terminal"
    assert all(len(l) <= 80 for l in lines)
    # Without colours each mode has its own character.
    assert any(re.search(r"(?:^|\s)\d+ \[[|+#!~. ]*\]\s+\d+\.\d%", l) for l in lines)
    view = tmux.pane_command_pid()
    os.kill(view, signal.SIGINT)
    lines = tmux.wait_for(lambda ls: exited(ls), "exit")
    assert "corvane-exit=0" in "\n".join(lines)


def test_the_container_line_inside_a_limited_cgroup(tool):
    """In a cgroup of 0.5 CPUs and 300 MiB the header has the container's
    line, in the slot under the pressure line."""
    if os.geteuid() != 0:
        pytest.skip("making cgroups needs root")
    import importlib.util
    spec = importlib.util.spec_from_file_location(
        "corvane_test_cgroups", pathlib.Path(__file__).resolve().parents[1] / "monitoring/cgroups.py")
    cgroups = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(cgroups)
    group = cgroups.LimitedCgroup(cgroups.name_for_test())
    view = None
    try:
        view = subprocess.Popen(["sh", "-c", f"read go; exec {shlex.quote(tool)} top --batch -n 1 --interval 0.2"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, COLUMNS="200"))
        group.add(view.pid)
        out, err = view.communicate("go\n".encode(), timeout=30)
        assert view.returncode == 0, err
        lines = out.decode().split("\n")
        container = [l for l in lines if l.startswith("container:")]
        assert len(container) == 1, "\n".join(lines[:20])
        assert "0.5 of" in container[0] and "300 MiB" in container[0], container[0]
        psi = next(i for i, l in enumerate(lines) if l.startswith("PSI "))
        assert lines[psi + 1] == container[0]
    finally:
        if view is not None and view.poll() is None:
            view.kill()
            view.wait()
        group.remove()
