# Sourced by the bench scripts that start servers: a temporary folder ($tmp)
# and the processes they start in the background (each id appended to pids),
# both ended when the script exits, and start_node_exporter. The script sets
# node (node_exporter's binary) and python first, and names its folder:
#   source "$repo/bench/background.bash" corvane-serve-bench
tmp=$(mktemp -d "/tmp/$1.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Starts node_exporter with the flags given (besides the defaults off and
# no exporter metrics) on a free loopback port; sets started_pid and
# started_port.
start_node_exporter() {
  local log=$tmp/node-exporter-${#pids[@]}.log port
  for _ in 1 2 3; do  # the free port may be taken before node_exporter binds it
    port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "$node" --collector.disable-defaults --web.disable-exporter-metrics "$@" \
      --web.listen-address="127.0.0.1:$port" >"$log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do  # 10 s at most
      if "$python" -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=2).read()' \
           "http://127.0.0.1:$port/metrics" 2>/dev/null; then
        started_pid=${pids[-1]} started_port=$port
        return 0
      fi
      kill -0 "${pids[-1]}" 2>/dev/null || break
      sleep 0.1
    done
  done
  echo "${0##*/}: node_exporter did not start:" >&2
  cat "$log" >&2
  exit 1
}
