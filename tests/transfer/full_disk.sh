#!/usr/bin/env bash
# A small disk for the copy tests: a 64 KiB tmpfs that fills up after a few writes.
#   full_disk.sh mount|unmount FOLDER
# Mounting needs root; without it the folder stays an ordinary one and the tests that
# need a full disk say they were skipped.
set -uo pipefail
action=$1 folder=$2
case "$action" in
  mount)
    mkdir -p "$folder"
    mountpoint -q "$folder" && umount "$folder"
    if [ "$(id -u)" -ne 0 ] || ! mount -t tmpfs -o size=64k,mode=0777 vantrel-full-disk "$folder"; then
      echo "full_disk: cannot mount a tmpfs on $folder (not root?): full-disk cases will be skipped"
    fi
    exit 0 ;;
  unmount)
    mountpoint -q "$folder" && umount "$folder"
    exit 0 ;;
  *) echo "usage: $0 mount|unmount FOLDER" >&2; exit 2 ;;
esac
