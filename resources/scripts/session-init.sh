# The first process of an installation script's PID namespace (see session.sh).
# Arguments: the grace in milliseconds, then the call. Once the call ends, or on TERM,
# it asks every other process of the namespace to end, gives them the grace, and exits
# with the call's exit code; the kernel then ends what is left. Its error output is
# fd 4 (unshare's own goes nowhere).
exec 2>&4 4>&-
grace=$1
shift
stop=
trap 'stop=1' TERM INT HUP
"$@" &
script=$!
wait "$script"
code=$?
kill -TERM -1 2>/dev/null
tick=0
while [ "$tick" -lt $(((grace + 99) / 100)) ] && kill -0 -1 2>/dev/null; do
  /bin/sleep 0.1 &
  wait $!
  tick=$((tick + 1))
done
# Stopped: the call's own code, if it has ended (a wait on it now would block).
if [ -n "$stop" ] && ! kill -0 "$script" 2>/dev/null; then
  wait "$script"
  code=$?
fi
exit $code
