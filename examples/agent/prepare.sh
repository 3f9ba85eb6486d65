#!/bin/sh
# Makes this agent directory ready where it lies, for the account that runs it:
#   - the folders the programs write to (git keeps no empty folder);
#   - the programs the agent starts, in EXE under the names it starts them by, and the SAP module
#     where DATA\SAP.dat says (cm/SAP/exe/Kestrio.so);
#   - AGENT_DIR in DATA/CONFIG.dat set to this directory with its trailing separator;
#   - DATA/sapacc.dat, which holds the SAP password, readable by the account alone;
#   - cm/SAP/data/QRNSAP_container_conf_backup.xml, a copy of the container configuration, from
#     which the SAP module restores the configuration when it finds it damaged or missing.
# Run it once after copying the directory to its place, and again after installing a new build:
#     cp -r <prefix>/share/doc/Kestrio/examples/agent /srv/agent && /srv/agent/prepare.sh
#
#     prepare.sh [--prefix <dir> | --build <dir>]
#       --prefix <dir>  take the programs installed under <dir> (<dir>/bin, <dir>/lib); without an
#                       option, the prefix this copy was installed under
#       --build <dir>   take the programs of a build tree (<dir>/agent, <dir>/sapmod)
#       --help          this usage
# It ends with 0 when the directory is ready, 1 when it is not (the reason on standard error) or
# when its words are wrong (with the usage).
#
# The agent loads a program or library only when the file and every folder above it belong to
# root or to its own account and nobody else may write there. So this directory, EXE and
# cm/SAP/exe are made unwritable for group and others, and a program is linked where it was
# installed only when it stands in such folders; otherwise (a build tree of another account, a
# folder anyone may write to) it is copied, and the copy must be made again after a new build.
set -eu

prog=$(basename "$0")
installed_prefix='@KESTRIO_INSTALL_PREFIX@'   # filled in by the install
case $installed_prefix in @*@) installed_prefix= ;; esac

usage() {
  echo "usage: $prog [--prefix <install prefix> | --build <build tree>]"
  echo "  makes this agent directory ready for the account that runs the agent, with the programs"
  echo "  installed under <install prefix> (without a word: the prefix this copy was installed under)"
  echo "  or those of a build tree"
}
refuse() {
  echo "$prog: $*" >&2
  usage >&2
  exit 1
}
fail() {
  echo "$prog: $*" >&2
  exit 1
}

layout=prefix
from=$installed_prefix
case ${1:-} in
  --help|-h) usage; exit 0 ;;
esac
case $# in
  0) ;;
  2) case $1 in
       --prefix) layout=prefix ;;
       --build) layout=build ;;
       *) refuse "unknown word '$1'" ;;
     esac
     from=$2 ;;
  1) case $1 in
       --prefix|--build) refuse "$1 needs a directory" ;;
       *) refuse "unknown word '$1'" ;;
     esac ;;
  *) refuse "too many words" ;;
esac
[ -n "$from" ] || fail "this copy was not installed: name where the programs are with --prefix <install prefix> or --build <build tree>"
[ -d "$from" ] || fail "'$from' is no directory"
from=$(cd "$from" && pwd -P)

cd "$(dirname "$0")"
dir=$(pwd -P)
me=$(id -u)

# The directory must be the account's own (or root's): the agent trusts nothing below a folder
# another account could change.
owner=$(stat -c %u .)
if [ "$owner" != "$me" ] && [ "$owner" != 0 ]; then
  fail "$dir belongs to user $owner: the agent running as user $me would refuse its programs; copy the directory as the account that runs the agent"
fi

# PROCLOG: traces; DAILYLOG: the daily log; SYSOUT: the jobs' output; STATUS, BACKUP, PROCID: the
# jobs' state files; LOCKS: the tracker workers' job locks; EXE: the agent's programs;
# cm/SAP/...: the SAP module's library, data, temporary and parent files and job traces.
mkdir -p PROCLOG DAILYLOG TEMP EXE SYSOUT PROCID STATUS BACKUP LOCKS MEASURE ALERT METRIC \
         cm/SAP/exe cm/SAP/data cm/SAP/TEMP cm/SAP/parents cm/SAP/jobtrace
chmod go-w . EXE cm cm/SAP cm/SAP/exe
chmod 755 cm/SAP/exe/kestriobe.cmd
chmod 600 DATA/sapacc.dat

# True when the folder and every folder above it belong to root or this account and are not
# writable by group or others. A root-owned folder with the sticky bit (like /tmp) passes although
# others may write it: nobody else can rename or replace the entries they do not own there.
trusted_chain() {
  p=$1
  while :; do
    set -- $(stat -c '%u %a %F' "$p")
    [ "$1" = 0 ] || [ "$1" = "$me" ] || return 1
    # The last two octal digits are group and others: their write bit is 2.
    mode=$(printf '%04d' "$2")
    case $mode in
      ??[2367]? | ???[2367])
        [ "$1" = 0 ] && [ "$3" = directory ] || return 1
        case $mode in [1357]???) ;; *) return 1 ;; esac ;;
    esac
    [ "$p" = / ] && return 0
    p=$(dirname "$p")
  done
}

# True when the file and every folder above it pass, both where the name stands (the folders of
# a link) and where it leads (links resolved), the way the agent judges what it loads or runs.
trusted() {
  trusted_chain "$(readlink -f "$(dirname "$1")")" && trusted_chain "$(readlink -f "$1")"
}

# place <file of the source> <name in this directory>
place() {
  src=$from/$1
  [ -f "$src" ] || fail "$src is missing: is $from the $layout it should be?"
  rm -f "$2"
  if trusted "$src"; then
    ln -s "$src" "$2"
    echo "  $2 -> $src"
  else
    cp "$src" "$2"
    chmod 755 "$2"
    echo "  $2: a copy of $src"
  fi
}

if [ "$layout" = build ]; then
  bin=agent
  lib=sapmod
else
  bin=bin
  lib=lib
fi
echo "the agent's programs from $from:"
# The tracker, the tracker worker and the control modules' stop program, as the listener, the
# multi-tracker and the service's stop start them; the SAP module as DATA\SAP.dat names it
# (CM_DIR cm\SAP\exe, CM_LIB_NAME Kestrio).
place "$bin/p_qrnat" EXE/P_QRNAT.EXE
place "$bin/p_qrnatw" EXE/P_QRNATW.EXE
place "$bin/stop_cm" EXE/stop_cm.exe
place "$lib/libKestrio.so" cm/SAP/exe/Kestrio.so

# The SAP module restores a container configuration it finds damaged or missing from this copy,
# and without it fails every SAP call: kept from the configuration as it stands when that is
# sound (it has its Port), else left as it is.
conf=cm/SAP/data/QRNSAP_container_conf.xml
backup=cm/SAP/data/QRNSAP_container_conf_backup.xml
if [ -f "$conf" ] && grep -q '<Port>[0-9][0-9]*</Port>' "$conf"; then
  cp "$conf" "$backup"
  echo "  $backup: a copy of $conf"
elif [ -f "$backup" ]; then
  echo "  $conf is missing or has no Port: the SAP module will restore it from $backup"
else
  fail "$conf is missing or has no Port, and there is no $backup to restore it from: copy it from the example"
fi

escaped=$(printf '%s/' "$dir" | sed 's/[|&\\]/\\&/g')
sed -i "s|^AGENT_DIR .*|AGENT_DIR $escaped|" DATA/CONFIG.dat
echo "agent directory ready: $dir/"
