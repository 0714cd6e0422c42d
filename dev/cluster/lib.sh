# A small cluster of test hosts on this machine, and the faults it suffers.
# Sourced by dev/cluster/run and dev/cluster/fault (bash, as root).
#
# Each host is a network namespace dvk14-hI with the address 10.77.14.(10+I)
# on the bridge dvk14br, whose own address 10.77.14.1 is the main process's
# (which stays in the root namespace).  A host runs its own sshd (its config,
# host key and root's authorized key in the build folder, listening on the
# host's address only) and a slurmd (NodeName hI); slurmctld and munged run
# in the root namespace.  The namespaces share the file system, so R and the
# package library are the same on every host.  Nothing here talks to any
# address but these.
#
# The daemons and tools come from Debian's packages, unpacked (dpkg -x) into
# a folder of the build tree, never installed: see cluster_programs().

# Every process is found again by its PID: the hosts' processes through
# `ip netns pids`, the root namespace's through pidfiles in the build folder
# or their command lines, which all name the build folder.  cleanup() ends
# them and removes every namespace, link, table and file made, and can be
# run any number of times.

DVK_NET=10.77.14
DVK_MAIN=$DVK_NET.1
DVK_BRIDGE=dvk14br
DVK_PREFIX=dvk14
DVK_HOSTS=${DVK_HOSTS:-3}
DVK_SSH_PORT=22
DVK_CTLD_PORT=16817
DVK_SLURMD_PORT=16818

host_ns() { echo "$DVK_PREFIX-h$1"; }
host_addr() { echo "$DVK_NET.$((10 + $1))"; }
in_host() { # in_host I CMD...: runs CMD in host I's network, with this file system and /sys
  local i=$1
  shift
  nsenter --net="/run/netns/$(host_ns "$i")" "$@"
}

# wait_until SECONDS CMD...: polls CMD every 0.2 s until it succeeds; fails after SECONDS.
wait_until() {
  local limit=$1 tries
  shift
  tries=$(awk -v s="$limit" 'BEGIN { print int(s * 5) + 1 }')
  while [ "$tries" -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    tries=$((tries - 1))
    sleep 0.2
  done
  return 1
}

# The subnet must be free on this machine before anything is made.
check_subnet() {
  if ip -o addr | grep -v "$DVK_BRIDGE" | grep -q " $DVK_NET\."; then
    echo "the subnet $DVK_NET.0/24 is in use on this machine; not building the test cluster" >&2
    return 1
  fi
  if ip route | grep -v "$DVK_BRIDGE" | grep -q "^$DVK_NET\."; then
    echo "a route to $DVK_NET.0/24 exists on this machine; not building the test cluster" >&2
    return 1
  fi
}

# --- the programs ------------------------------------------------------------------
# The cluster needs sshd, munged, slurmctld, slurmd (with slurmstepd), Slurm's
# commands, nft and vde_switch with wirefilter.  Installed, their packages
# would change the machine for good: Debian starts and enables their
# services (an sshd on every interface), and a Slurm without a configuration
# on the PATH makes parallelly's check of scontrol print errors in every
# later R session that sets up a plan.  So the packages that apt would
# install for them (those this machine lacks) are downloaded and unpacked
# into DVK_PROGRAMS, and run from there: PATH and LD_LIBRARY_PATH name it in
# the run's own environment only, slurm.conf names its plugins, and every
# daemon is given its configuration, key, socket and pid file in the build
# folder.  The unpacked tree is kept for the next run, and made again when
# apt's versions change.  Where the machine has a package installed, its own
# programs run.
DVK_PROGRAMS=${DRAVIK_CLUSTER_PROGRAMS:-}
DVK_DEBS="openssh-server openssh-client munge slurmctld slurmd slurm-client nftables vde2"

# The packages (name=version, sorted) apt would install for DVK_DEBS here.
debs_wanted() {
  # shellcheck disable=SC2086
  apt-get -s -qq -o Debug::NoLocking=1 install --no-install-recommends $DVK_DEBS 2>&1 |
    awk '$1 == "Inst" { for (f = 3; f <= NF; f++) if ($f ~ /^\(/) { print $2 "=" substr($f, 2); break } }
         $1 == "E:" { bad = 1 } END { exit bad }' | sort
}

cluster_programs() {
  : "${DVK_PROGRAMS:?}"
  local want new d f
  if ! want=$(debs_wanted); then
    # No package lists yet (a fresh machine): fetch them, once.
    apt-get -o DPkg::Lock::Timeout=600 update -qq || true
    want=$(debs_wanted) || { echo "apt cannot resolve $DVK_DEBS" >&2; return 1; }
  fi
  if [ -n "$want" ] && ! { [ -d "$DVK_PROGRAMS/root" ] && [ "$(cat "$DVK_PROGRAMS/packages" 2>/dev/null)" = "$want" ]; }; then
    echo "==> unpacking into $DVK_PROGRAMS: $(echo "$want" | sed 's/=.*//' | tr '\n' ' ')"
    new="$DVK_PROGRAMS/new"
    rm -rf "$new"
    mkdir -p "$new/debs" "$new/root"
    # shellcheck disable=SC2046
    (cd "$new/debs" && apt-get -qq -o APT::Sandbox::User=root download $want) ||
      { echo "apt-get download failed" >&2; return 1; }
    for f in "$new"/debs/*.deb; do dpkg -x "$f" "$new/root" || return 1; done
    # Debian names Slurm's daemons slurmd-wlm and so on, and links the
    # common names to them as alternatives when it installs them.
    for f in "$new"/root/usr/sbin/*-wlm "$new"/root/usr/bin/*-wlm; do
      [ -e "$f" ] && ln -sf "$(basename "$f")" "${f%-wlm}"
    done
    rm -rf "$new/debs" "$DVK_PROGRAMS/root"
    mv "$new/root" "$DVK_PROGRAMS/root"
    rmdir "$new"
    echo "$want" >"$DVK_PROGRAMS/packages"
  fi
  [ -n "$want" ] || return 0
  d="$DVK_PROGRAMS/root"
  PATH="$d/usr/sbin:$d/usr/bin:$d/sbin:$d/bin:$PATH"
  # Every folder of the tree that holds shared objects (libraries, Slurm's
  # plugins, vde's plug-ins).
  LD_LIBRARY_PATH=$(find "$d/usr/lib" "$d/lib" -name '*.so*' -printf '%h\n' 2>/dev/null | sort -u |
    tr '\n' ':')${LD_LIBRARY_PATH:-}
  LD_LIBRARY_PATH=${LD_LIBRARY_PATH%:}
  export PATH LD_LIBRARY_PATH
}

# Slurm's plugin folder, when Slurm runs from the unpacked tree.
slurm_plugin_dir() {
  local f
  case $(command -v slurmctld) in "$DVK_PROGRAMS"/root/*) ;; *) return 1 ;; esac
  f=$(find "$DVK_PROGRAMS/root" -name auth_munge.so 2>/dev/null | head -n 1)
  [ -n "$f" ] && dirname "$f"
}

# --- processes -----------------------------------------------------------------
kill_pids() { # kill_pids PID...: TERM, then KILL after up to 3 s
  local p left
  [ $# -gt 0 ] || return 0
  for p in "$@"; do kill -CONT "$p" 2>/dev/null || true; kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 15); do
    left=0
    for p in "$@"; do [ -d "/proc/$p" ] && [ "$(awk '{ print $3 }' "/proc/$p/stat" 2>/dev/null)" != Z ] && left=1; done
    [ $left -eq 0 ] && return 0
    sleep 0.2
  done
  for p in "$@"; do kill -KILL "$p" 2>/dev/null || true; done
}

children_of() { # children_of PID: its direct children's PIDs
  local f
  for f in /proc/[0-9]*/stat; do
    awk -v p="$1" '$4 == p { print $1 }' "$f" 2>/dev/null
  done
}

# The PIDs of the root namespace's processes of the run: those whose command
# line names the build folder (slurmctld, munged, vde_switch, the wirefilter
# shells, the ssh clients), with their children, and those whose environment
# holds DVK_MEMBER=<the build folder> (the scenarios' R and everything it
# starts, the fault injectors), which dev/cluster/run gives them alone.
build_pids() {
  local d p
  for d in /proc/[0-9]*; do
    p=${d#/proc/}
    [ "$p" = $$ ] && continue
    if { tr '\0' ' ' <"$d/cmdline"; } 2>/dev/null | grep -qF "$DVK_BUILD/"; then
      echo "$p"
      children_of "$p"
    elif { tr '\0' '\n' <"$d/environ"; } 2>/dev/null | grep -qxF "DVK_MEMBER=$DVK_BUILD"; then
      echo "$p"
    fi
  done | sort -u
}

# The R processes (PSOCK workers, mirai daemons, batch jobs) on host I.
host_r_pids() {
  local p
  for p in $(ip netns pids "$(host_ns "$1")" 2>/dev/null); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = R ] && echo "$p"
  done
}

# CPU time (clock ticks) of a process.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# --- the network -----------------------------------------------------------------
net_up() {
  local i ns addr mac
  # A fixed address: a bridge otherwise takes the lowest of its ports', which
  # changes when a delayed link's tap device joins it, and the hosts' static
  # ARP entries for the main process would then point nowhere.
  ip link add "$DVK_BRIDGE" address 02:d7:14:00:00:01 type bridge
  ip addr add "$DVK_MAIN/24" dev "$DVK_BRIDGE"
  ip link set "$DVK_BRIDGE" up
  for i in $(seq "$DVK_HOSTS"); do
    ns=$(host_ns "$i")
    addr=$(host_addr "$i")
    ip netns add "$ns"
    ip link add "$DVK_PREFIX-v$i" type veth peer name "$DVK_PREFIX-p$i"
    ip link set "$DVK_PREFIX-p$i" netns "$ns"
    in_host "$i" ip link set "$DVK_PREFIX-p$i" name eth0
    in_host "$i" ip link set lo up
    in_host "$i" ip addr add "$addr/24" dev eth0
    in_host "$i" ip link set eth0 up
    ip link set "$DVK_PREFIX-v$i" master "$DVK_BRIDGE" up
  done
  # Static ARP entries both ways: no lookups while links are moved or delayed.
  local bmac
  bmac=$(cat "/sys/class/net/$DVK_BRIDGE/address")
  for i in $(seq "$DVK_HOSTS"); do
    # (from ip: /sys is the root namespace's under nsenter)
    mac=$(in_host "$i" ip -o link show dev eth0 | awk '{ for (f = 1; f < NF; f++) if ($f == "link/ether") print $(f + 1) }')
    ip neigh replace "$(host_addr "$i")" lladdr "$mac" dev "$DVK_BRIDGE" nud permanent
    in_host "$i" ip neigh replace "$DVK_MAIN" lladdr "$bmac" dev eth0 nud permanent
  done
}

# --- ssh -------------------------------------------------------------------------
ssh_keys() {
  mkdir -p "$DVK_BUILD/ssh"
  chmod 700 "$DVK_BUILD/ssh"
  ssh-keygen -q -t ed25519 -N '' -C dravik-test-cluster -f "$DVK_BUILD/ssh/id"
  ssh-keygen -q -t ed25519 -N '' -C dravik-test-host -f "$DVK_BUILD/ssh/host"
  : >"$DVK_BUILD/ssh/known_hosts"
}

sshd_up() { # sshd_up I
  local i=$1 conf="$DVK_BUILD/ssh/sshd-h$1.conf"
  cat >"$conf" <<EOF
ListenAddress $(host_addr "$i"):$DVK_SSH_PORT
HostKey $DVK_BUILD/ssh/host
AuthorizedKeysFile $DVK_BUILD/ssh/id.pub
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $DVK_BUILD/ssh/sshd-h$i.pid
MaxStartups 100
MaxSessions 100
ClientAliveInterval 0
EOF
  # sshd drops its privileges in a child that runs as the user "sshd" in
  # the empty folder /run/sshd, both of which come with Debian's package.
  # Without that package, the host's sshd runs in a mount namespace of its
  # own, where a copy of /etc/passwd with that user is mounted over the
  # file, and a small tmpfs over /run holds the folder: nothing outside the
  # namespace changes, and both go with its last process.
  local sshd setup=""
  sshd=$(command -v sshd || echo /usr/sbin/sshd)
  if ! getent passwd sshd >/dev/null; then
    { cat /etc/passwd; echo "sshd:x:65534:65534:sshd privilege separation:/run/sshd:/usr/sbin/nologin"; } \
      >"$DVK_BUILD/ssh/passwd"
    setup="mount --bind '$DVK_BUILD/ssh/passwd' /etc/passwd && "
  fi
  [ -d /run/sshd ] || setup="$setup mount -t tmpfs -o size=1m,mode=755 dvk-run /run && mkdir -m 755 /run/sshd && "
  # In a UTS namespace of its own too, so that the host's processes (its R
  # workers, mirai daemons) call themselves hI.
  in_host "$i" unshare --uts --mount --propagation private \
    sh -c "hostname h$i && $setup exec '$sshd' -f '$conf' -E '$DVK_BUILD/log/sshd-h$i.log'"
  wait_until 10 ssh_to "$i" true || { echo "sshd on host $i did not answer" >&2; return 1; }
}

ssh_opts() {
  echo -i "$DVK_BUILD/ssh/id" -o "UserKnownHostsFile=$DVK_BUILD/ssh/known_hosts" \
    -o StrictHostKeyChecking=accept-new -o BatchMode=yes -o ConnectTimeout=5 -o LogLevel=ERROR
}
# shellcheck disable=SC2046
ssh_to() { local i=$1; shift; ssh $(ssh_opts) "root@$(host_addr "$i")" "$@"; }

# --- munge and Slurm -----------------------------------------------------------------
munge_up() {
  mkdir -p "$DVK_BUILD/munge/key" "$DVK_BUILD/munge/run"
  chmod 700 "$DVK_BUILD/munge/key"
  chmod 755 "$DVK_BUILD/munge/run"
  dd if=/dev/urandom of="$DVK_BUILD/munge/key/munge.key" bs=1024 count=1 2>/dev/null
  chmod 400 "$DVK_BUILD/munge/key/munge.key"
  munged --force --key-file="$DVK_BUILD/munge/key/munge.key" \
    --socket="$DVK_BUILD/munge/run/munge.socket" --pid-file="$DVK_BUILD/munge/run/munged.pid" \
    --log-file="$DVK_BUILD/log/munged.log" --seed-file="$DVK_BUILD/munge/key/munged.seed"
  wait_until 10 test -S "$DVK_BUILD/munge/run/munge.socket"
}

slurm_conf() {
  local i nodes
  mkdir -p "$DVK_BUILD/slurm/state"
  nodes=$(seq -s, -f 'h%g' "$DVK_HOSTS")
  cat >"$DVK_BUILD/slurm/slurm.conf" <<EOF
ClusterName=dravik-test
$(d=$(slurm_plugin_dir) && echo "PluginDir=$d")
SlurmctldHost=$(hostname -s)($DVK_MAIN)
SlurmctldPort=$DVK_CTLD_PORT
SlurmdPort=$DVK_SLURMD_PORT
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$DVK_BUILD/munge/run/munge.socket
CredType=cred/munge
StateSaveLocation=$DVK_BUILD/slurm/state
SlurmdSpoolDir=$DVK_BUILD/slurm/spool-%n
SlurmctldPidFile=$DVK_BUILD/slurm/slurmctld.pid
SlurmdPidFile=$DVK_BUILD/slurm/slurmd-%n.pid
SlurmctldLogFile=$DVK_BUILD/log/slurmctld.log
SlurmdLogFile=$DVK_BUILD/log/slurmd-%n.log
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
SlurmdTimeout=20
SlurmctldTimeout=20
MessageTimeout=5
InactiveLimit=0
KillWait=2
MinJobAge=600
SchedulerType=sched/builtin
EOF
  for i in $(seq "$DVK_HOSTS"); do
    echo "NodeName=h$i NodeAddr=$(host_addr "$i") NodeHostname=h$i CPUs=1 State=UNKNOWN" \
      >>"$DVK_BUILD/slurm/slurm.conf"
  done
  echo "PartitionName=dvk Nodes=$nodes Default=YES MaxTime=INFINITE State=UP" \
    >>"$DVK_BUILD/slurm/slurm.conf"
}

# Slurm's accounting (sacct) needs slurmdbd and a MySQL server, more than a
# test cluster should carry; future.batchtools asks sacct only for the state
# of a job it cannot find queued.  This sacct, first on the scenarios' PATH,
# answers that from slurmctld, which keeps finished jobs for MinJobAge
# seconds: one line per job of --jobs=, with the --format= fields JobID,
# State and ExitCode, "|"-separated (as --parsable2 --noheader).
sacct_shim() {
  mkdir -p "$DVK_BUILD/bin"
  cat >"$DVK_BUILD/bin/sacct" <<'EOF'
#!/bin/sh
jobs="" format=State
for a in "$@"; do
  case $a in
    --jobs=*) jobs=${a#--jobs=} ;;
    --format=*) format=$(echo "${a#--format=}" | tr -d "'") ;;
  esac
done
for j in $(echo "$jobs" | tr , ' '); do
  info=$(scontrol -o show job "$j" 2>/dev/null) || continue
  state=$(echo "$info" | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p')
  code=$(echo "$info" | sed -n 's/.*ExitCode=\([0-9:]*\).*/\1/p')
  line=""
  for f in $(echo "$format" | tr , ' '); do
    case $f in
      JobID) v=$j ;; State) v=$state ;; ExitCode) v=$code ;; *) v="" ;;
    esac
    line="${line:+$line|}$v"
  done
  echo "$line"
done
exit 0
EOF
  chmod +x "$DVK_BUILD/bin/sacct"
}

slurmctld_up() {
  slurmctld -f "$DVK_BUILD/slurm/slurm.conf"
  wait_until 20 env SLURM_CONF="$DVK_BUILD/slurm/slurm.conf" sinfo -h
}

slurmd_up() { # slurmd_up I
  local setup="" sbin
  mkdir -p "$DVK_BUILD/slurm/spool-h$1"
  # slurmd starts each job's slurmstepd from the folder it was built for,
  # /usr/sbin.  When Slurm runs from the unpacked tree, the host's slurmd
  # runs in a mount namespace of its own, where /usr/sbin shows the tree's
  # programs over the machine's (a read-only overlay).
  sbin=$(dirname "$(readlink -f "$(command -v slurmd)")")
  if [ ! -e /usr/sbin/slurmstepd ] && [ "$sbin" != /usr/sbin ]; then
    setup="mount -t overlay dvk-sbin -o 'lowerdir=$sbin:/usr/sbin' /usr/sbin && "
  fi
  in_host "$1" unshare --uts --mount --propagation private \
    sh -c "hostname h$1 && $setup exec slurmd -f '$DVK_BUILD/slurm/slurm.conf' -N h$1"
}

# True when every node is idle (or running jobs), i.e. registered and up.
slurm_nodes_up() {
  local states
  states=$(SLURM_CONF="$DVK_BUILD/slurm/slurm.conf" sinfo -h -N -o '%t' 2>/dev/null) || return 1
  [ -n "$states" ] && ! echo "$states" | grep -qvE '^(idle|mix|alloc)$'
}

slurm_wait_up() { # waits, bounded, until the nodes are registered; resumes down ones
  local i
  wait_until 30 slurm_nodes_up && return 0
  for i in $(seq "$DVK_HOSTS"); do
    SLURM_CONF="$DVK_BUILD/slurm/slurm.conf" scontrol update nodename="h$i" state=resume 2>/dev/null || true
  done
  wait_until 30 slurm_nodes_up
}

# --- faults ------------------------------------------------------------------------
cut_off() { # cut_off I: drop all of host I's traffic, in its own namespace
  in_host "$1" nft -f - <<EOF
table inet $DVK_PREFIX-cut {
  chain in { type filter hook input priority -300; policy drop; }
  chain out { type filter hook output priority -300; policy drop; }
}
EOF
}
reconnect() { in_host "$1" nft delete table inet "$DVK_PREFIX-cut" 2>/dev/null || true; }

# delay_link I MS JITTER: host I's link goes through vde_switch and wirefilter,
# which delay every frame, both ways, by MS +- JITTER milliseconds.
delay_link() {
  local i=$1 ms=$2 jitter=$3 dir="$DVK_BUILD/vde/h$1"
  local a="$DVK_PREFIX-a$i" b="$DVK_PREFIX-b$i" br="$DVK_PREFIX-d$i"
  mkdir -p "$dir"
  ip tuntap add dev "$a" mode tap
  ip tuntap add dev "$b" mode tap
  ip link add "$br" type bridge
  ip link set "$br" up
  ip link set "$a" master "$br" up
  ip link set "$b" master "$DVK_BRIDGE" up
  vde_switch --daemon --hub --tap "$a" --sock "$dir/sw" --pidfile "$dir/vde_switch.pid" \
    </dev/null >"$DVK_BUILD/log/vde_switch-h$i.log" 2>&1
  wait_until 5 test -e "$dir/sw/ctl" || wait_until 5 test -s "$dir/vde_switch.pid"
  # Not through dpipe, which damages packets; the shell names the sock folder,
  # so build_pids() finds it and its children again.
  setsid -f sh -c "echo \$\$ >'$dir/wirefilter.pid'; sleep infinity | wirefilter -v '$dir/sw:tap://$b' -d $ms+$jitter" \
    </dev/null >"$DVK_BUILD/log/wirefilter-h$i.log" 2>&1
  wait_until 5 test -s "$dir/wirefilter.pid"
  sleep 0.5
  # The host's link moves last, so that its traffic is cut for a moment only.
  ip link set "$DVK_PREFIX-v$i" nomaster
  ip link set "$DVK_PREFIX-v$i" master "$br"
}

undelay_link() { # undelay_link I
  local i=$1 dir="$DVK_BUILD/vde/h$1" pids=() p
  [ -e "/sys/class/net/$DVK_PREFIX-d$i" ] || [ -d "$dir" ] || return 0
  if [ -e "/sys/class/net/$DVK_PREFIX-v$i" ]; then
    ip link set "$DVK_PREFIX-v$i" nomaster 2>/dev/null || true
    ip link set "$DVK_PREFIX-v$i" master "$DVK_BRIDGE" 2>/dev/null || true
  fi
  for p in $(cat "$dir/wirefilter.pid" 2>/dev/null); do pids+=("$p" $(children_of "$p")); done
  for p in $(cat "$dir/vde_switch.pid" 2>/dev/null); do pids+=("$p"); done
  kill_pids "${pids[@]}"
  for l in "$DVK_PREFIX-a$i" "$DVK_PREFIX-b$i" "$DVK_PREFIX-d$i"; do
    ip link del "$l" 2>/dev/null || true
  done
  rm -rf "$dir"
}

# restore I: host I as it was built: reconnected, undelayed, its R processes
# ended (resumed first, if stopped), its sshd and slurmd running.
restore_host() {
  local i=$1
  reconnect "$i"
  undelay_link "$i"
  # shellcheck disable=SC2046
  kill_pids $(host_r_pids "$i")
  if ! [ -s "$DVK_BUILD/ssh/sshd-h$i.pid" ] || ! kill -0 "$(cat "$DVK_BUILD/ssh/sshd-h$i.pid")" 2>/dev/null; then
    sshd_up "$i"
  fi
  if [ -f "$DVK_BUILD/slurm/slurm.conf" ]; then
    if ! [ -s "$DVK_BUILD/slurm/slurmd-h$i.pid" ] || ! kill -0 "$(cat "$DVK_BUILD/slurm/slurmd-h$i.pid")" 2>/dev/null; then
      slurmd_up "$i"
    fi
  fi
}

# --- the end -------------------------------------------------------------------------
# Ends every process of the run by its PID and removes the namespaces, links,
# tables and build files.  Safe to run again, and on the leftovers of an
# earlier run (found by their names and by the build folder).
cleanup() {
  local ns i l pids
  set +e
  # The hosts first: everything in their namespaces.
  for ns in $(ip netns list 2>/dev/null | awk '{ print $1 }' | grep "^$DVK_PREFIX-h"); do
    kill_pids $(ip netns pids "$ns" 2>/dev/null)
  done
  # Then the root namespace's: slurmctld, munged, vde_switch, wirefilter.
  [ -n "${DVK_BUILD:-}" ] && [ -d "$DVK_BUILD" ] && kill_pids $(build_pids)
  for ns in $(ip netns list 2>/dev/null | awk '{ print $1 }' | grep "^$DVK_PREFIX-h"); do
    ip netns del "$ns"
  done
  for l in $(ip -o link show 2>/dev/null | awk -F': ' '{ print $2 }' | cut -d@ -f1 | grep "^$DVK_PREFIX"); do
    ip link del "$l" 2>/dev/null
  done
  if [ -n "${DVK_BUILD:-}" ] && [ -d "$DVK_BUILD" ]; then
    if [ -n "${DRAVIK_CLUSTER_KEEP_LOGS:-}" ] && [ -d "$DVK_BUILD/log" ]; then
      rm -rf "$DVK_BUILD.logs"
      cp -r "$DVK_BUILD/log" "$DVK_BUILD.logs"
    fi
    rm -rf "$DVK_BUILD"
  fi
  return 0
}
