#!/usr/bin/env bash
# The package under a real systemd, as a user meets it: a Debian 12 root booted with
# systemd-nspawn, the package named by FRACTAL_DEB installed with apt, and the README's steps
# for one host followed literally.
#
#   systemd_test.sh BUILD_DIR TOUR
#
# BUILD_DIR keeps the root (made with mmdebstrap from this host's apt sources, again only when
# it is missing or its recipe changed); TOUR is the tour tool, which checks the server's window
# pixel for pixel against its own prediction. The container boots on a throw-away layer over
# the root (--volatile=overlay), in a network of its own; every process inside goes with it.
#
# Checked, in order: a fresh install with no key, where a desktop user who is not in the group
# netobj runs the server in protected mode; the agent and one client per core as the units
# start them, and the exact first view; the clients as a dynamic user at nice 19 under
# SCHED_IDLE; a restarted agent, and new clients get work; a killed client back after the
# pause; a client's last words, whole, in the journal; a bad setting that stops the unit once
# and a restart after the fix; a refused key that fails the agent's unit; the README's key
# steps, with the running server told to restart, the user without the group told to join it,
# and exact views again; `systemctl stop` leaving no process; purge.
#
# The container and every process are stopped at the end, on failure too (poweroff inside, then
# the nspawn process by its pid); nothing is left under /run or in /etc of this host.
set -euo pipefail

build_dir=${1:?usage: systemd_test.sh BUILD_DIR TOUR}
tour=${2:?usage: systemd_test.sh BUILD_DIR TOUR}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "--- [${SECONDS} s] $*"; }

[ -n "${FRACTAL_DEB:-}" ] || fail "FRACTAL_DEB is not set: run scripts/package and export FRACTAL_DEB=<the path it prints>"
[ -f "$FRACTAL_DEB" ] || fail "FRACTAL_DEB=$FRACTAL_DEB is not a file"
[ -x "$tour" ] || fail "no tour tool at $tour"
[ "$(id -u)" = 0 ] || fail "systemd-nspawn needs root"
for tool in mmdebstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps installs it)"
done

# ---- the root ----

root=$build_dir/systemd-root
stamp=$build_dir/systemd-root.recipe
# What the root holds besides Debian's essential packages and apt: systemd to boot, Xvfb for the
# user's display, procps to look at processes, passwd to make the user.
packages=systemd,systemd-sysv,dbus,procps,passwd,xvfb
# This host's apt sources, which reach the Debian archive.
sources=$(find /etc/apt/sources.list.d -maxdepth 1 -name '*.sources' 2>/dev/null | sort | head -n 1)
[ -n "$sources" ] || sources=/etc/apt/sources.list
[ -s "$sources" ] || fail "no apt sources on this host to make the root from"
# /etc/hosts as an installed Debian system has it (mmdebstrap writes none): clients name the
# server's host, localhost on one host.
hosts='127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n'
recipe="bookworm variant=apt include=$packages hosts=$hosts sources=$(sha256sum <"$sources" | cut -c1-16) v2"
started=$SECONDS
if [ ! -x "$root/usr/lib/systemd/systemd" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$recipe" ]; then
  step "making the root (mmdebstrap)"
  rm -rf "$root" "$stamp"
  mmdebstrap --quiet --variant=apt --include="$packages" \
    --customize-hook="printf '$hosts' >\"\$1/etc/hosts\"" bookworm "$root" "$sources" ||
    fail "mmdebstrap could not make the root (is the Debian archive reachable through apt?)"
  echo "$recipe" >"$stamp"
fi
echo "root ready after $((SECONDS - started)) s"

deb_name=$(basename "$FRACTAL_DEB")
package=$(dpkg-deb -f "$FRACTAL_DEB" Package)
nspawn=(systemd-nspawn --quiet --register=no --keep-unit -D "$root")

# ---- the container ----

work=$(mktemp -d)
host_before=$work/host-before
# What this test could leave on the host: nspawn's state under /run, and /etc. (The container's
# network namespace has no name under /run/netns; other parts of /run belong to whatever else
# runs on the host.)
host_state() {
  find /run/systemd -xdev -maxdepth 4 2>/dev/null | sort
  find /etc -xdev 2>/dev/null | sort
}
host_state >"$host_before"
nspawn_dir_before=$([ -d /run/systemd/nspawn ] && echo yes || echo no)

nspawn_pid=
pid1=
stop_container() {
  if [ -n "$pid1" ] && kill -0 "$pid1" 2>/dev/null; then
    nsenter -t "$pid1" -a -- systemctl poweroff >/dev/null 2>&1 || true
  fi
  if [ -n "$nspawn_pid" ]; then
    for _ in $(seq 300); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  # What nspawn keeps under /run for a container of this name, and its directory if it made it.
  local name
  name=$(basename "$root")
  rm -rf "/run/systemd/nspawn/propagate/$name" "/run/systemd/nspawn/unix-export/$name"
  if [ "$nspawn_dir_before" = no ]; then
    rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn/unix-export \
      /run/systemd/nspawn 2>/dev/null || true
  fi
}
finish() {
  local status=$?
  stop_container
  if [ $status -ne 0 ] && [ -f "$work/nspawn.log" ]; then
    echo "--- the container's console, last lines:" >&2
    tail -n 30 "$work/nspawn.log" >&2 || true
  fi
  if ! diff <(host_state) "$host_before" >"$work/host.diff"; then
    echo "FAIL: the test left this on the host:" >&2
    cat "$work/host.diff" >&2
    status=1
  fi
  rm -rf "$work"
  exit $status
}
trap finish EXIT

# The package's dependencies, fetched with this host's network into the root's apt cache; the
# container then installs it without a network, as apt does from a filled cache.
step "fetching the package's dependencies"
"${nspawn[@]}" --bind-ro="$FRACTAL_DEB:/root/$deb_name" --pipe -- \
  sh -c "apt-get update -qq && apt-get install -qq -y --download-only /root/$deb_name" \
  >"$work/fetch.log" 2>&1 ||
  fail "apt could not fetch the dependencies of $deb_name into the root: $(tail -n 20 "$work/fetch.log")"

step "booting the container"
booted_at=$SECONDS
"${nspawn[@]}" -b --private-network --volatile=overlay \
  --bind-ro="$FRACTAL_DEB:/root/$deb_name" >"$work/nspawn.log" 2>&1 </dev/null &
nspawn_pid=$!
for _ in $(seq 300); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  for child in $(pgrep -P "$nspawn_pid" || true); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && pid1=$child
  done
  [ -n "$pid1" ] && break
  sleep 0.1
done
[ -n "$pid1" ] || fail "systemd-nspawn could not boot the root: $(tail -n 20 "$work/nspawn.log")"

# A command inside the container, as root.
inside() { nsenter -t "$pid1" -a -- "$@"; }
# Polls `inside "$@"` every 0.1 s, at most $1 times.
await() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
booted() {
  local state
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  [ "$state" = running ] || [ "$state" = degraded ]
}
await 600 booted || fail "the container did not reach multi-user.target: $(inside systemctl is-system-running 2>&1 || true)"
echo "booted in $((SECONDS - booted_at)) s"

# Everything a unit wrote. By unit name, not by run: journald cannot tell the run of a process
# that ended before it read its line, as a pool that refuses its setting does. (Nor by a cursor:
# a user's programs write to a journal file of their own, where a system cursor does not place.)
# Each line these checks wait for appears once in the test, but the agent's start: that one is
# counted.
journal() { inside journalctl --no-pager -q -o cat -u "$1"; }
starts=0
agent_started_again() {
  [ "$(journal netobj-agent.service | grep -c "listening on port 7917" || true)" -gt "$starts" ]
}
agent_restart() {
  starts=$(journal netobj-agent.service | grep -c "listening on port 7917" || true)
  unit_ctl restart netobj-agent || true
}
# systemctl in the container; a unit that takes long to stop or start is named, as it would be a
# fault of its own.
unit_ctl() {
  local before=$SECONDS status=0
  inside systemctl "$@" || status=$?
  [ $((SECONDS - before)) -lt 20 ] || echo "note: systemctl $* took $((SECONDS - before)) s"
  return $status
}
# Pipelines end in a reader that takes its whole input (grep without -q): under pipefail, a
# writer cut off by SIGPIPE would fail the pipeline whatever the reader found.
journal_has() { journal "$1" | grep -F -- "$2" >/dev/null; }
unit_prop() { inside systemctl show -P "$2" "$1"; }
# The user's programs: a transient service each, so that they run as the user with the user's
# groups, and end with the container.
as_user() {
  local unit=$1
  shift
  inside systemd-run --quiet --unit="$unit" --uid=alice --gid=alice -p Environment=DISPLAY=:5 \
    -p KillMode=control-group "$@"
}
# The tour from this host, in the container's network: Xvfb listens on an abstract socket there.
tour_views() {
  local views=$1 out=$work/tour-$2
  mkdir -p "$out"
  nsenter -t "$pid1" -n -- "$tour" -display :5 -views "$views" -out "$out" -timeout 120 \
    >"$out/log" 2>&1 || fail "the window did not show the exact views ($2): $(tail -n 5 "$out/log")"
}

# ---- install with apt, start the agent, a user's server, the clients ----

step "apt-get install ./$deb_name"
inside sh -c "cd /root && apt-get install -qq -y ./$deb_name" >"$work/apt.log" 2>&1 ||
  fail "apt-get install failed: $(tail -n 20 "$work/apt.log")"
inside dpkg -s xfonts-75dpi >/dev/null 2>&1 || fail "apt did not install the recommended xfonts-75dpi"
[ "$(inside stat -c '%a %U %G' /etc/netobj)" = "755 root netobj" ] ||
  fail "/etc/netobj is $(inside stat -c '%a %U %G' /etc/netobj), not 755 root netobj"

step "systemctl enable --now netobj-agent"
unit_ctl enable --now netobj-agent >/dev/null 2>&1 || fail "the agent's unit did not start"
await 100 journal_has netobj-agent.service "listening on port 7917" ||
  fail "the agent did not listen: $(journal netobj-agent.service)"

step "an ordinary user starts Xvfb and fractal-server, with no key on the host"
inside useradd --create-home alice
inside id -nG alice | grep -w netobj >/dev/null && fail "alice is in the group netobj"
as_user user-xvfb /usr/bin/Xvfb :5 -screen 0 640x480x24 -nolisten tcp
await 100 inside test -S /tmp/.X11-unix/X5 || fail "Xvfb did not start: $(journal user-xvfb.service)"
server=
servers=0
start_server() {
  servers=$((servers + 1))
  server=user-server-$servers
  # As the README starts it: its port pinned for the firewall.
  as_user "$server" -p Environment=NETOBJ_PORT=7918 /usr/bin/fractal-server
  await 100 journal_has "$server.service" "center and zoom out" ||
    fail "the server did not start: $(journal "$server.service")"
}
start_server

step "systemctl enable --now fractal-client@localhost"
inside systemctl enable --now fractal-client@localhost >/dev/null 2>&1 ||
  fail "the clients' unit did not start"
tour_views 1 first
server_log=$(journal "$server.service")
grep -q "Permission denied\|cluster key\|refused" <<<"$server_log" &&
  fail "the server in protected mode wrote: $server_log"
grep -q "can not load font" <<<"$server_log" && fail "g2 found no font: $server_log"

step "the clients: a dynamic user, nice 19, SCHED_IDLE"
cores=$(inside nproc)
client_pids() { inside pgrep -x fractal-client || true; }
enough_clients() { [ "$(client_pids | wc -l)" -ge "$cores" ]; }
await 100 enough_clients || fail "not $cores clients: $(client_pids | wc -l)"
for pid in $(client_pids); do
  read -r uid cls <<<"$(inside ps -o uid=,cls= -p "$pid")"
  # ps shows no nice value for SCHED_IDLE; the kernel keeps it all the same.
  ni=$(inside cut -d' ' -f19 "/proc/$pid/stat")
  [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] || fail "client $pid runs as uid $uid, no dynamic user"
  [ "$ni" = 19 ] || fail "client $pid at nice $ni"
  [ "$cls" = IDL ] || fail "client $pid in scheduling class $cls, not SCHED_IDLE"
done

step "systemctl restart netobj-agent; new clients get work"
agent_restart
await 100 agent_started_again || fail "the agent did not come back"
old_clients=$(client_pids | sort)
inside pkill -KILL -x fractal-client || true
new_clients_up() {
  local now
  now=$(client_pids | sort)
  [ "$(wc -l <<<"$now")" -ge "$cores" ] && [ -z "$(comm -12 <(echo "$old_clients") <(echo "$now"))" ]
}
await 200 new_clients_up ||
  fail "the killed clients did not come back: $(journal fractal-client@localhost.service | tail -n 12)"
# The second view is rendered by clients that imported the server's object from the restarted
# agent.
tour_views 2 after-agent-restart
# The journal may take in a line after the event it tells of has shown elsewhere: each check of
# a line waits for it.
await 100 journal_has fractal-client@localhost.service "ended with status 137; starting it again in 2 s" ||
  fail "the pool did not tell a killed client: $(journal fractal-client@localhost.service | tail)"

step "a client's last words reach the journal whole"
unit_ctl start fractal-client@no-such-host.invalid
last_words() {
  journal fractal-client@no-such-host.invalid.service | grep "ended with status 1" >/dev/null
}
await 200 last_words || fail "the clients for a host that does not resolve did not end"
words=$(journal fractal-client@no-such-host.invalid.service)
grep -qx 'An unknown fatal error occurred.\|No such host "no-such-host.invalid"' <<<"$words" ||
  fail "a client's reason for ending is not a line of its own: $words"
grep -q "Requesting work unit" <<<"$words" && fail "progress lines reached the journal: $words"
# The reason comes before the line that says the client ended.
first_reason=$(grep -n -m1 -x 'An unknown fatal error occurred.\|No such host "no-such-host.invalid"' <<<"$words" | cut -d: -f1)
first_end=$(grep -n -m1 "ended with status 1" <<<"$words" | cut -d: -f1)
[ "$first_reason" -lt "$first_end" ] || fail "the reason came after the end: $words"
unit_ctl stop fractal-client@no-such-host.invalid

step "a bad setting stops the unit once; after the fix a restart starts it"
inside sh -c 'echo FRACTAL_CLIENTS=abc >/etc/default/fractal-renderer'
unit_ctl restart fractal-client@localhost || true
unit_failed() { [ "$(unit_prop fractal-client@localhost ActiveState)" = failed ]; }
await 100 unit_failed || fail "the unit with a bad setting is $(unit_prop fractal-client@localhost ActiveState)"
await 100 journal_has fractal-client@localhost.service 'FRACTAL_CLIENTS must be a positive whole number, not "abc"' ||
  fail "the journal does not say why"
# A unit to be restarted would be "activating" (auto-restart) now, not "failed".
restarts=$(unit_prop fractal-client@localhost NRestarts)
[ "$restarts" = 0 ] || fail "the unit with a bad setting was restarted $restarts times"
inside rm /etc/default/fractal-renderer
unit_ctl restart fractal-client@localhost || fail "restart after the fix failed"
[ "$(unit_prop fractal-client@localhost ActiveState)" = active ] || fail "not active after the fix"

step "the README's key steps"
inside sh -c 'netobj-agent --new-key /etc/netobj/cluster.key && chgrp netobj /etc/netobj/cluster.key && chmod 640 /etc/netobj/cluster.key' >/dev/null
agent_restart
await 100 agent_started_again || fail "the keyed agent did not start"
unit_ctl restart 'fractal-client@*'
# The server still runs without a key: refused by the keyed agent, it is told to restart.
await 300 journal_has "$server.service" "keys are read at start, so restart this program" ||
  fail "the running server was not told to restart: $(journal "$server.service" | tail -n 5)"
unit_ctl stop "$server"
# A user without the group is told to join it; the server ends at start, with status 1.
as_user user-refused /usr/bin/fractal-server
refused_ended() { [ "$(unit_prop user-refused ActiveState)" = failed ]; }
await 100 refused_ended || fail "the server of a user without the group ran on"
await 100 journal_has user-refused.service "cannot be read by this user: only root and the group netobj may read it" ||
  fail "the user was not told to join the group: $(journal user-refused.service)"
inside usermod -aG netobj alice
start_server
tour_views 2 keyed

step "a key file others may read fails the agent's unit"
inside chmod 644 /etc/netobj/cluster.key
agent_restart
agent_failed() { [ "$(unit_prop netobj-agent ActiveState)" = failed ]; }
await 100 agent_failed || fail "the agent with a refused key is $(unit_prop netobj-agent ActiveState)"
await 100 journal_has netobj-agent.service "may be used by others (mode 0644)" ||
  fail "the agent's journal does not say why"
[ "$(unit_prop netobj-agent ExecMainStatus)" = 1 ] || fail "the agent did not exit with status 1"
inside chmod 640 /etc/netobj/cluster.key

step "systemctl stop leaves no process of the unit"
unit_ctl stop 'fractal-client@*'
[ -z "$(client_pids)" ] || fail "clients outlived systemctl stop: $(client_pids)"
inside pgrep -f fractal-client-pool >/dev/null && fail "the pool outlived systemctl stop"

step "apt-get purge"
unit_ctl stop "$server" user-xvfb || true
unit_ctl disable --now netobj-agent >/dev/null 2>&1 || true
inside apt-get purge -qq -y "$package" >"$work/purge.log" 2>&1 || fail "purge failed: $(cat "$work/purge.log")"
for gone in /usr/bin/fractal-server /usr/bin/fractal-client /usr/bin/netobj-agent \
  /usr/lib/systemd/system/netobj-agent.service /usr/lib/systemd/system/fractal-client@.service; do
  inside test ! -e "$gone" || fail "purge left $gone"
done
inside test -f /etc/netobj/cluster.key || fail "purge took the administrator's key"
inside getent group netobj >/dev/null || fail "purge took the group netobj"
inside sh -c 'ls /etc/systemd/system/*.wants/' | grep 'fractal\|netobj' >/dev/null &&
  fail "purge left links of enabled units"

echo "the whole test took $((SECONDS - started)) s"
echo "PASS: systemd"
