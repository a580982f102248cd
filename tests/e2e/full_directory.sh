#!/bin/sh
# full_directory.sh COMMAND [ARGS...]
# Runs COMMAND in the current directory with a small file system mounted over it and filled to
# its last byte, as on a disk that has run full. Meant for a mount namespace of its own, such as
# the one tools/pcsc-rig runs its command in; the mount ends with the namespace.
# Exit: COMMAND's; 125 when the file system cannot be mounted.
set -eu
work=$PWD
mount -t tmpfs -o size=64k nuvar-full "$work" || exit 125
cd "$work"
# Writes until the file system refuses (ENOSPC), which is the point.
cat /dev/zero >filler 2>/dev/null || true
exec "$@"
