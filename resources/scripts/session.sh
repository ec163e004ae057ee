# Runs an installation script on every road: directly, through sudo and through pkexec.
# Arguments: the folder to run in, the grace in milliseconds, the text of
# session-init.sh, then the call. The folder and the call are arguments, never shell
# text. It exits with the call's exit code.
#
# sudo passes TERM to its command's own process only, pkexec becomes its command and
# takes no signal from us, and a killed shell leaves its children. So this shell runs the
# call and, on TERM, INT, HUP or once its standard input closes, ends everything the call
# started: TERM, KILL after the grace, and it exits only once nothing of it is left.
#
# Where a PID namespace can be made (as root), the call runs in one of its own, first
# process session-init.sh: when that process ends, the kernel ends every process left in
# the namespace, one that made a session of its own too. Elsewhere the call runs in a
# session of its own; what leaves that session is the caller's to end (the program is
# the subreaper of its runs).

cd -- "$1" || exit 127
grace=$2
init=$3
shift 3
stop=
trap 'stop=1' USR1 TERM INT HUP
exec 3<&0 </dev/null
setsid=/usr/bin/setsid
[ -x "$setsid" ] || setsid=setsid
# PATH is the safe one sudo and pkexec give, or the caller's own.
namespace=
if unshare --pid --fork --kill-child -- /bin/true 2>/dev/null; then
  namespace=1
  # Its own process group, which only the namespace's first process answers (unshare
  # holds TERM back). fd 4 carries the call's error output past unshare's own messages.
  "$setsid" unshare --pid --fork --kill-child -- /bin/sh -c "$init" sh "$grace" \
    "$setsid" "$@" 3<&- 4>&2 2>/dev/null &
else
  "$setsid" "$@" 3<&- &
fi
script=$!
(while read -r _ <&3; do :; done; kill -USR1 $$) >/dev/null 2>&1 &
watcher=$!
exec 3<&-
[ -n "$stop" ] || wait "$script"
code=$?

# A zombie is no longer running, and nobody may reap the orphans.
ended() {
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 0
  # The fields after the name: a state letter and numbers, split on purpose.
  # shellcheck disable=SC2086
  set -- ${line##*") "}
  [ "$1" = Z ]
}

# Sends $sig to every live process of the script's session; false when there is none.
each() {
  left=1
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    # shellcheck disable=SC2086
    set -- ${line##*") "}
    if [ "$1" = Z ] || [ "$4" != "$script" ]; then
      continue
    fi
    pid=${stat#/proc/}
    kill -"$sig" "${pid%/stat}" 2>/dev/null
    left=0
  done
  return $left
}

# The namespace's first process ends the rest and then itself; asked again every second
# in case the first TERM came before it listened.
endNamespace() {
  tick=0
  while ! ended "$script"; do
    [ $((tick % 10)) -ne 0 ] || kill -TERM -"$script" 2>/dev/null
    tick=$((tick + 1))
    /bin/sleep 0.1
  done
}

endSession() {
  kill -TERM -"$script" 2>/dev/null
  sig=TERM
  each
  sig=0
  /bin/sleep "$((grace / 1000)).$(printf %03d $((grace % 1000)))" &
  timer=$!
  tick=0
  while :; do
    if [ "$sig" = 0 ] && ended "$timer"; then
      sig=KILL
      kill -KILL -"$script" 2>/dev/null
    fi
    # The group test is cheap; a group of zombies only needs the closer look.
    tick=$((tick + 1))
    if ! kill -0 -"$script" 2>/dev/null || [ $((tick % 5)) -eq 0 ]; then
      each || break
    fi
    /bin/sleep 0.1
  done
  kill "$timer" 2>/dev/null
}

if [ -n "$stop" ]; then
  if [ -n "$namespace" ]; then
    endNamespace
  else
    endSession
  fi
  wait "$script"
  rest=$?
  [ "$rest" -eq 127 ] || code=$rest
fi
kill "$watcher" 2>/dev/null
exit $code
