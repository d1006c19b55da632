#!/usr/bin/env bash
# A network share for the tests: a server started on this machine, listening on the loopback
# interface only, and the share mounted through a FUSE client, as a user with a NAS has it.
#
#   network_share.sh start KIND SCRATCH    prints the mounted share's directory
#   network_share.sh drop KIND SCRATCH     kills the server and its connections, as a network
#                                          that goes away does
#   network_share.sh restore KIND SCRATCH  starts the server again and mounts the share afresh
#   network_share.sh stop KIND SCRATCH     unmounts and stops the server
#   network_share.sh mount-again KIND SCRATCH  mounts the started share's directory a second time,
#                                          as another machine has it (sshfs); prints its directory
#
# KIND: "sshfs" (sshd), "smbnetfs" (samba), "rclone" (rclone mount of an SFTP remote on sshd).
# With SHARE_DELAY_MS=N, start puts a slow network between an sshd share's client and its server:
# a proxy (latency_proxy.py) that delays what it forwards by N ms each way, a round trip of 2N ms
# more. drop and restore leave it running, as a network that stays when its server goes; stop
# ends it.
# Everything lives under SCRATCH: configuration, keys, the served directory (SCRATCH/served) and
# the mount point (SCRATCH/mount). Needs root. When a server or client cannot start, says why on
# standard error and exits 77.
set -uo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

command=$1 kind=$2 scratch=$3
served=$scratch/served
mount_point=$scratch/mount
client_pid=$scratch/client.pid

cannot() {
  echo "$kind: $*" >&2
  exit 77
}

needs() {
  for tool in "$@"; do command -v "$tool" >/dev/null || cannot "no $tool here"; done
}

# Waits up to five seconds for a command to succeed.
await() {
  for _ in $(seq 50); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

listening_on() { ss -Hltn "sport = :$1" | grep -q .; }

start_sshd() {
  needs sshd ssh-keygen ss
  if [[ ! -f $scratch/ssh/host_key ]]; then
    mkdir -p "$scratch/ssh"
    ssh-keygen -q -t ed25519 -N '' -f "$scratch/ssh/host_key" || cannot "no host key"
    ssh-keygen -q -t ed25519 -N '' -f "$scratch/ssh/user_key" || cannot "no user key"
    cp "$scratch/ssh/user_key.pub" "$scratch/ssh/authorized_keys"
    local port
    for port in $(seq 22200 22299); do listening_on "$port" || break; done
    echo "$port" >"$scratch/ssh/port"
    # The clients know the server by its key.
    echo "[127.0.0.1]:$port $(cat "$scratch/ssh/host_key.pub")" >"$scratch/ssh/known_hosts"
  fi
  local port
  port=$(cat "$scratch/ssh/port")
  cat >"$scratch/ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $scratch/ssh/host_key
AuthorizedKeysFile $scratch/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
StrictModes no
UsePAM no
PidFile $scratch/ssh/sshd.pid
Subsystem sftp internal-sftp
EOF
  mkdir -p /run/sshd  # its privilege separation directory
  "$(command -v sshd)" -f "$scratch/ssh/sshd_config" -E "$scratch/ssh/sshd.log" ||
    cannot "sshd does not start: $(tail -1 "$scratch/ssh/sshd.log")"
  await listening_on "$port" || cannot "sshd does not listen on port $port"
}

start_samba() {
  needs smbd ss
  listening_on 445 && [[ ! -f $scratch/smb/smbd.pid ]] && cannot "port 445 is taken here"
  local d=$scratch/smb
  mkdir -p "$d"/{state,cache,lock,private,ncalrpc}
  cat >"$d/smb.conf" <<EOF
[global]
  server role = standalone server
  interfaces = lo
  bind interfaces only = yes
  smb ports = 445
  disable netbios = yes
  state directory = $d/state
  cache directory = $d/cache
  lock directory = $d/lock
  pid directory = $d
  private dir = $d/private
  ncalrpc dir = $d/ncalrpc
  log file = $d/log
  map to guest = Bad User
  load printers = no
  printcap name = /dev/null
[share]
  path = $served
  read only = no
  guest ok = yes
  force user = root
EOF
  smbd --foreground --no-process-group -s "$d/smb.conf" </dev/null >>"$d/out" 2>&1 &
  echo $! >"$d/smbd.pid"
  await listening_on 445 || cannot "smbd does not start: $(tail -1 "$d/out")"
}

# Starts the proxy of SHARE_DELAY_MS in front of sshd, where asked for and not yet running.
start_proxy() {
  [[ -n ${SHARE_DELAY_MS:-} && ! -f $scratch/proxy/pid ]] || return 0
  [[ $SHARE_DELAY_MS =~ ^[0-9]+$ ]] || cannot "SHARE_DELAY_MS is not a number of milliseconds"
  [[ $kind == smbnetfs ]] && cannot "no delay for smbnetfs, whose client finds samba on port 445"
  mkdir -p "$scratch/proxy"
  /usr/bin/python3 "$(dirname "$0")/latency_proxy.py" "$scratch/proxy/port" \
    "$(cat "$scratch/ssh/port")" "$SHARE_DELAY_MS" </dev/null >/dev/null 2>"$scratch/proxy/log" &
  echo $! >"$scratch/proxy/pid"
  await test -s "$scratch/proxy/port" || cannot "the delaying proxy does not start: $(tail -1 "$scratch/proxy/log")"
  # The clients know the server by its key on the proxy's port too.
  echo "[127.0.0.1]:$(cat "$scratch/proxy/port") $(cat "$scratch/ssh/host_key.pub")" >>"$scratch/ssh/known_hosts"
}

# The port an sshd share's client connects to: the proxy's where there is one, else sshd's.
client_port() {
  if [[ -f $scratch/proxy/port ]]; then cat "$scratch/proxy/port"; else cat "$scratch/ssh/port"; fi
}

# Ends the proxy this script started, by the PID it kept, and no other program.
stop_proxy() {
  [[ -f $scratch/proxy/pid ]] || return 0
  kill "$(cat "$scratch/proxy/pid")" 2>/dev/null
  rm -f "$scratch/proxy/pid" "$scratch/proxy/port"
}

# Mounts the share at mount_point, the client's PID kept in client_pid.
mount_share() {
  mkdir -p "$mount_point"
  case $kind in
    sshfs)
      needs sshfs
      sshfs -f -p "$(client_port)" \
        -o "IdentityFile=$scratch/ssh/user_key,UserKnownHostsFile=$scratch/ssh/known_hosts,BatchMode=yes" \
        "root@127.0.0.1:$served" "$mount_point" </dev/null >/dev/null 2>"$scratch/client.log" &
      echo $! >"$client_pid"
      await mountpoint -q "$mount_point" ||
        cannot "sshfs does not mount: $(tail -1 "$scratch/client.log")"
      echo "$mount_point" ;;
    smbnetfs)
      needs smbnetfs
      # The client reads its own configuration and the library's from its home.
      mkdir -p "$scratch/client/.smb"
      printf 'auth "127.0.0.1" "guest" ""\n' >"$scratch/client/.smb/smbnetfs.conf"
      chmod 600 "$scratch/client/.smb/smbnetfs.conf"
      : >"$scratch/client/.smb/smb.conf"
      HOME=$scratch/client smbnetfs -f -o "config=$scratch/client/.smb/smbnetfs.conf" \
        "$mount_point" </dev/null >/dev/null 2>"$scratch/client.log" &
      echo $! >"$client_pid"
      await mountpoint -q "$mount_point" ||
        cannot "smbnetfs does not mount: $(tail -1 "$scratch/client.log")"
      await test -d "$mount_point/127.0.0.1/share" ||
        cannot "the share does not appear through smbnetfs"
      echo "$mount_point/127.0.0.1/share" ;;
    rclone)
      needs rclone
      # Told to give up on a lost server within seconds, where by default it retries for minutes.
      rclone mount --config /dev/null --log-file "$scratch/client.log" \
        --contimeout 2s --timeout 10s --low-level-retries 2 --sftp-disable-hashcheck \
        --sftp-host 127.0.0.1 --sftp-port "$(client_port)" --sftp-user root \
        --sftp-key-file "$scratch/ssh/user_key" --sftp-known-hosts-file "$scratch/ssh/known_hosts" \
        ":sftp:$served" "$mount_point" </dev/null >/dev/null 2>&1 &
      echo $! >"$client_pid"
      await mountpoint -q "$mount_point" ||
        cannot "rclone does not mount: $(tail -1 "$scratch/client.log")"
      echo "$mount_point" ;;
    *) cannot "no such kind of share" ;;
  esac
}

start_server() {
  case $kind in
    sshfs | rclone) start_sshd ;;
    smbnetfs) start_samba ;;
    *) cannot "no such kind of share" ;;
  esac
}

server_pid_file() {
  case $kind in
    smbnetfs) echo "$scratch/smb/smbd.pid" ;;
    *) echo "$scratch/ssh/sshd.pid" ;;
  esac
}

# Kills the server at once with each process it started for a connection.
kill_server() {
  local pid_file
  pid_file=$(server_pid_file)
  [[ -f $pid_file ]] || return 0
  local pid
  pid=$(cat "$pid_file")
  kill -STOP "$pid" 2>/dev/null  # no new connection while the old ones go
  pkill -KILL -P "$pid"
  kill -KILL "$pid" 2>/dev/null
  rm -f "$pid_file"
}

unmount_share() {
  # The client may have died with its connection; a lazy unmount takes the mount away anyway.
  mountpoint -q "$mount_point" && { fusermount -u "$mount_point" || umount -l "$mount_point"; }
  # The client this script started, by the PID it kept, and no other program's.
  if [[ -f $client_pid ]]; then
    kill "$(cat "$client_pid")" 2>/dev/null
    rm -f "$client_pid"
  fi
  return 0
}

# The second mount of the share, as another machine has it.
second_mount() {
  mount_point=$scratch/mount2
  client_pid=$scratch/client2.pid
}

case $command in
  start)
    [[ $(id -u) == 0 ]] || cannot "needs root"
    mkdir -p "$served"
    start_server
    start_proxy
    mount_share ;;
  drop) kill_server ;;
  restore)
    unmount_share
    start_server
    mount_share ;;
  mount-again)
    [[ $kind == sshfs ]] || cannot "mounted once only here"
    second_mount
    mount_share ;;
  stop)
    unmount_share
    (second_mount && unmount_share)
    stop_proxy
    kill_server ;;
  *) echo "usage: network_share.sh start|drop|restore|stop|mount-again KIND SCRATCH" >&2; exit 2 ;;
esac
