#!/bin/sh
# Makes this agent directory ready where it lies, for the account that runs it:
#   - the folders the programs write to (git keeps no empty folder);
#   - the programs the agent starts, in EXE under the names it starts them by, and the SAP module
#     where DATA\SAP.dat says (cm/SAP/exe/Kestrio.so);
#   - AGENT_DIR in DATA/CONFIG.dat set to this directory with its trailing separator;
#   - DATA/sapacc.dat, which holds the SAP password, readable by the account alone.
# Run it once after copying the directory to its place, and again after installing a new build:
#     cp -r <prefix>/share/doc/Kestrio/examples/agent /srv/agent && /srv/agent/prepare.sh
#
#     prepare.sh [--prefix <dir> | --build <dir>]
#       --prefix <dir>  take the programs installed under <dir> (<dir>/bin, <dir>/lib); without an
#                       option, the prefix this copy was installed under
#       --build <dir>   take the programs of a build tree (<dir>/agent, <dir>/sapmod)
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
  echo "usage: $prog [--prefix <install prefix> | --build <build tree>]" >&2
  exit 2
}
fail() {
  echo "$prog: $*" >&2
  exit 1
}

layout=prefix
from=$installed_prefix
case $# in
  0) ;;
  2) case $1 in
       --prefix) layout=prefix ;;
       --build) layout=build ;;
       *) usage ;;
     esac
     from=$2 ;;
  *) usage ;;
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
# jobs' state files; EXE: the agent's programs; cm/SAP/...: the SAP module's library, data,
# temporary and parent files and job traces.
mkdir -p PROCLOG DAILYLOG TEMP EXE SYSOUT PROCID STATUS BACKUP MEASURE ALERT METRIC \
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

escaped=$(printf '%s/' "$dir" | sed 's/[|&\\]/\\&/g')
sed -i "s|^AGENT_DIR .*|AGENT_DIR $escaped|" DATA/CONFIG.dat
echo "agent directory ready: $dir/"
