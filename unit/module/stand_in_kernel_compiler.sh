#!/bin/sh
# A kernel compiler driver that does what STAND_IN_COMPILER says, whatever it is asked, so that a
# test can see how Unit_zofModule_Functional judges its driver ("-o <file>" names the output):
#   fail          one line on standard error, status 3
#   silent        status 0, no output file
#   copy:<file>   <file> copied to the output, status 0
output=
while [ $# -gt 0 ]; do
  [ "$1" = -o ] && [ $# -gt 1 ] && output=$2
  shift
done
case $STAND_IN_COMPILER in
  fail) echo "stand-in compiler: refused" >&2; exit 3 ;;
  silent) exit 0 ;;
  copy:*) exec cp -- "${STAND_IN_COMPILER#copy:}" "$output" ;;
  *) echo "stand-in compiler: unknown mode '$STAND_IN_COMPILER'" >&2; exit 2 ;;
esac
