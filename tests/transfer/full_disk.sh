#!/usr/bin/env bash
# A small disk for the copy tests: a 64 KiB tmpfs that fills up after a few writes.
#   full_disk.sh mount|unmount FOLDER
# Mounting needs root (CI runs as root). When it cannot mount, the setup fails, and so
# does the full-disk row of test_transfer, unless VANTREL_FULL_DISK_OPTIONAL=1 says that
# this run may do without the disk (then both say the row was skipped).
set -uo pipefail
action=$1 folder=$2
case "$action" in
  mount)
    mkdir -p "$folder"
    mountpoint -q "$folder" && umount "$folder"
    why=
    if [ "$(id -u)" -ne 0 ]; then
      why="mounting needs root, and this runs as user $(id -un)"
    elif ! mount -t tmpfs -o size=64k,mode=0777 vantrel-full-disk "$folder"; then
      why="mount refused it (see above; in a container, mounting needs CAP_SYS_ADMIN)"
    fi
    if [ -n "$why" ]; then
      if [ "${VANTREL_FULL_DISK_OPTIONAL:-}" = 1 ]; then
        echo "full_disk: no tmpfs on $folder: $why; VANTREL_FULL_DISK_OPTIONAL=1, so the full-disk row of test_transfer will be skipped"
        exit 0
      fi
      echo "full_disk: FAILED: cannot mount a 64 KiB tmpfs on $folder: $why." >&2
      echo "full_disk: test_transfer needs it for its full-desktop-disk row. To run without that row," \
           "set VANTREL_FULL_DISK_OPTIONAL=1 in the environment of the test run," \
           "e.g. VANTREL_FULL_DISK_OPTIONAL=1 bash scripts/test.sh" >&2
      exit 1
    fi
    exit 0 ;;
  unmount)
    mountpoint -q "$folder" && umount "$folder"
    exit 0 ;;
  *) echo "usage: $0 mount|unmount FOLDER" >&2; exit 2 ;;
esac
