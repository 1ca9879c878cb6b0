#!/bin/sh
# Writes a help2man include file with every command's own --help, so the
# manual page shows the options of each command, not only the top level.
#   man_commands.sh TXAUDIO OUTPUT
set -eu
tool=$1 out=$2
{
  echo "[COMMANDS]"
  for command in info devices record play playrec loopback tone; do
    echo ".SS txaudio $command"
    echo ".nf"
    # Each command's usage and options; the exit status table is the top
    # level's, shown once.  Backslashes and leading dots are roff syntax.
    "$tool" "$command" --help | sed -e '/^Exit status:/,$d' -e 's/\\/\\e/g' -e "s/^[.']/\\\\\\&&/"
    echo ".fi"
  done
} >"$out"
