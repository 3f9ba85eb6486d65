#!/bin/sh
# Stands in for systemctl in the service tests. Each call's arguments go as one line to
# $SYSTEMCTL_DOUBLE_DIR/calls. A unit's ActiveState is kept in <dir>/<unit>.state (none:
# "inactive"; a test may write any state there): start makes it "active", stop "inactive", and
# stop --no-block "deactivating", which the next show answers once and then turns "inactive", as
# a stop that takes a moment. show answers "Key=value" lines. A verb named on a line of
# <dir>/fail fails with exit 1 and systemctl's kind of message on standard error.
dir=${SYSTEMCTL_DOUBLE_DIR:?SYSTEMCTL_DOUBLE_DIR is not set}
printf '%s\n' "$*" >> "$dir/calls"
verb=$1
shift
if [ -f "$dir/fail" ] && grep -qx -- "$verb" "$dir/fail"; then
  echo "Failed to $verb unit: Access denied" >&2
  exit 1
fi
unit=
noblock=
for a in "$@"; do
  case $a in
    --no-block) noblock=1 ;;
    -*) ;;
    *) unit=$a ;;
  esac
done
state_file="$dir/$unit.state"
case $verb in
  start) echo active > "$state_file" ;;
  stop) if [ -n "$noblock" ]; then echo deactivating > "$state_file"; else echo inactive > "$state_file"; fi ;;
  show)
    state=inactive
    [ -f "$state_file" ] && state=$(cat "$state_file")
    printf 'LoadState=loaded\nActiveState=%s\nSubState=running\n' "$state"
    [ "$state" = deactivating ] && echo inactive > "$state_file"
    ;;
esac
exit 0
