"""`corvane top` driven in a private tmux server: what it draws at two sizes,
how it redraws on resize, and how it quits."""
import os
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


def top_command(tool):
    return f"env TERM=tmux-256color LANG=C.UTF-8 {shlex.quote(tool)} top --interval 0.2"


def drawn(lines):
    return bool(lines) and "corvane top" in lines[0] and any(l.startswith("up ") for l in lines)


def check_view(lines, width, height, cores):
    """The whole view of a host with `cores` CPUs, once, fitting width x height."""
    assert len(lines) >= height and all(len(l) <= width for l in lines)
    assert "corvane top" in lines[0]
    assert sum("corvane top" in l for l in lines) == 1
    assert lines[1].startswith("CPU  [") and f"{cores} cores" in lines[1]

    shown = [int(core) for l in lines[2:] for core in CORE_CELL.findall(l)]
    more = [int(n) for l in lines for n in MORE_CORES.findall(l)]
    assert shown == list(range(len(shown))), "cores in order, none twice"
    assert len(shown) + sum(more) == cores
    columns = max(1, width // 40)
    # Cores come first and keep two rows for each list below them.
    room = (height - 8) * columns
    assert len(shown) == (cores if cores <= room else room - 1)

    memory = [l for l in lines if l.startswith("Mem  [")]
    assert len(memory) == 1 and "avail" in memory[0] and "cache" in memory[0]
    system = [l for l in lines if l.startswith("up ")]
    assert len(system) == 1 and system[0] == [l for l in lines if l.strip()][-1]
    for field in ("procs", "threads", "handles", "ctxsw"):
        assert re.search(field + r" \d+", system[0]), system[0]
    assert sum(l.startswith("Interface") for l in lines) == 1
    assert sum(l.startswith("Mount") for l in lines) == 1
    return lines


def listed_interfaces(lines):
    start = next(i for i, l in enumerate(lines) if l.startswith("Interface"))
    rows = []
    for line in lines[start + 1:]:
        if not re.search(r"/s\s+\S+/s\s+(up|down)$", line.rstrip()):
            break
        rows.append(line.split()[0])
    return rows


@pytest.mark.parametrize("width, height", [(80, 24), (200, 50)])
def test_view_fits_the_terminal_and_quits_on_q(tool, tmux, host_cores, host_interfaces,
                                               max_interfaces, width, height):
    tmux.start(top_command(tool), width, height)
    lines = check_view(tmux.wait_for(drawn, "view"), width, height, host_cores)
    interfaces = listed_interfaces(lines)
    more = [int(n) for l in lines for n in re.findall(r"^\+(\d+) more interfaces", l)]
    assert interfaces and set(interfaces) <= set(host_interfaces)
    assert len(interfaces) + sum(more) == min(len(host_interfaces), max_interfaces)
    tmux("send-keys", "-t", "view", "q")
    lines = tmux.wait_for(lambda ls: any("corvane-exit=" in l for l in ls), "exit")
    assert "corvane-exit=0" in "\n".join(lines)
    assert tmux("display-message", "-p", "-t", "view", "#{alternate_on}").strip() == "0"


def test_ctrl_c_quits_and_restores_the_terminal(tool, tmux):
    tmux.start(top_command(tool), 80, 24)
    tmux.wait_for(drawn, "view")
    tmux("send-keys", "-t", "view", "C-c")
    lines = tmux.wait_for(lambda ls: any("corvane-exit=" in l for l in ls), "exit")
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
    lines = tmux.wait_for(lambda ls: any("speed" in l for l in ls), "stty after the exit")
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
            # The title ends at the new right edge, the system line on the new last row.
            lambda ls: len(ls) >= height and width - 12 < len(ls[0].rstrip()) <= width
            and ls[height - 1].startswith("up ") and drawn(ls),
            f"view at {width}x{height}")
        assert tmux.pane_size() == (width, height)
        check_view(lines, width, height, host_cores)
    tmux("send-keys", "-t", "view", "q")
    lines = tmux.wait_for(lambda ls: any("corvane-exit=" in l for l in ls), "exit")
    assert "corvane-exit=0" in "\n".join(lines)


# A core's cell with its colours: number, bar (coloured when not empty),
# usage. Loads of 80 % and more are red, of 50 % and more yellow, else green.
COLOURED_CELL = re.compile(
    r"(\d+) \[(?:\x1b\[(3[123])m)?(\|*)(?:\x1b\[39m)?( *)\]\s+(\d+\.\d)%")
LOAD_COLOURS = [(80.0, "31"), (50.0, "33"), (0.0, "32")]


def test_core_bars_follow_usage_in_length_and_colour(tool, tmux):
    cpu = min(os.sched_getaffinity(0))
    spin = "import time\nend = time.monotonic() + 60\nwhile time.monotonic() < end: pass"
    busy = subprocess.Popen([sys.executable, "-c", spin], stdin=subprocess.DEVNULL,
                            preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    try:
        tmux.start(top_command(tool), 200, 50)
        for _ in range(150):
            text = tmux("capture-pane", "-e", "-p", "-t", "view")
            cells = {int(c[0]): c[1:] for c in COLOURED_CELL.findall(text)}
            if cpu in cells and float(cells[cpu][3]) >= 80:
                break
            time.sleep(0.1)
        else:
            pytest.fail(f"core {cpu} never showed the busy loop; the pane shows:\n{text}")
        for core, (colour, bar, rest, percent) in cells.items():
            usage = float(percent)
            assert abs(len(bar) - usage / 100 * (len(bar) + len(rest))) <= 1, (core, percent)
            near_a_threshold = any(abs(usage - t) <= 0.1 for t, _ in LOAD_COLOURS[:2])
            if bar and not near_a_threshold:
                assert colour == next(c for t, c in LOAD_COLOURS if usage >= t), (core, percent)
        assert cells[cpu][0] == "31"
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
        assert not any("corvane-exit=" in l for l in lines), "\n".join(lines)
    tmux.wait_for(lambda ls: ls[0].startswith(" corvane top") and ls[8].startswith("up "),
                  "view at 41x9")
    tmux("send-keys", "-t", "view", "q")
    lines = tmux.wait_for(lambda ls: any("corvane-exit=" in l for l in ls), "exit")
    assert "corvane-exit=0" in "\n".join(lines)


def test_without_a_terminal_it_says_so_and_exits_2(run):
    result = run("top")
    assert result.returncode == 2
    assert "terminal" in result.stderr.decode()
    assert result.stdout == b""
