#!/bin/sh
# The container's start script: the SAP module runs it as
#     kestriobe.cmd <action> <trace level>
# when nothing answers on the container's port (cm/SAP/data/QRNSAP_container_conf.xml), then
# waits five seconds and tries again. Start your container here. This example only notes the
# call in cm/SAP/exe/kestriobe.record: against the container double, which already listens,
# there is nothing to start.
echo "$1 $2" >> "$(dirname "$0")/kestriobe.record"
