# Sourced by the bench scripts. start_program [tenths of a second to wait
# [launcher...]] starts $program in browser mode with private folders under
# $tmp and no sound server, through the launcher when one is given (a
# command that executes the program in its own process, such as prlimit),
# adds its pid to the array pids, and sets vade (the pid), url, port and
# key from the address it prints.
start_program() {
  local wait_tenths=${1:-100}
  shift || true
  mkdir -p "$tmp"/{home,data,config,runtime}
  chmod 700 "$tmp/runtime"
  echo "autospawn = no" > "$tmp/client.conf"
  env -i PATH="$PATH" HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
    XDG_RUNTIME_DIR="$tmp/runtime" PULSE_CLIENTCONFIG="$tmp/client.conf" LANG=C.UTF-8 \
    "$@" "$program" --no-window --port 0 > "$tmp/out" 2> "$tmp/err" &
  vade=$!
  pids+=("$vade")
  for _ in $(seq "$wait_tenths"); do grep -q '#k=' "$tmp/out" && break; sleep 0.1; done
  url=$(grep -o 'http://127.0.0.1:[0-9]*/#k=[^ ]*' "$tmp/out")
  port=$(sed -E 's|http://127.0.0.1:([0-9]+)/.*|\1|' <<< "$url")
  key=${url#*#k=}
}
