#!/bin/sh
# Makes this agent directory ready where it lies: the folders the programs write to (git keeps no
# empty folder), and AGENT_DIR in DATA/CONFIG.dat set to this directory with its trailing
# separator. Run it once after copying the directory to its place:
#     cp -r examples/agent /srv/agent && /srv/agent/prepare.sh
set -eu
cd "$(dirname "$0")"
# PROCLOG: traces; DAILYLOG: the daily log; SYSOUT: the jobs' output; STATUS, BACKUP, PROCID: the
# jobs' state files; cm/SAP/...: the SAP module's data, temporary and parent files and job traces.
mkdir -p PROCLOG DAILYLOG TEMP EXE SYSOUT PROCID STATUS BACKUP MEASURE ALERT METRIC \
         cm/SAP/data cm/SAP/TEMP cm/SAP/parents cm/SAP/jobtrace
chmod 755 cm/SAP/exe/kestriobe.cmd
dir=$(pwd -P)
sed -i "s|^AGENT_DIR .*|AGENT_DIR $dir/|" DATA/CONFIG.dat
echo "agent directory ready: $dir/"
