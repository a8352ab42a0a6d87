#!/usr/bin/env bash
# Mutation run: plants each fault of scripts/mutants.list, one at a time, in a scratch
# copy of this tree, builds it (i686) and runs the tests; a fault is caught when a test
# fails (or the run times out). Prints caught/planted and the faults that survived.
# On request only, not in CI: it takes about a minute per fault and worker.
#
#   bash scripts/mutants.sh [-w WORKERS] [-j CTEST_JOBS] [-t SECONDS] [-o ID_PATTERN] [-l LIST] [-k]
#     -w  scratch copies working side by side (default: 3, fewer on a small machine)
#     -j  parallel tests in each copy (default: processors / workers)
#     -t  limit of one fault's test run (default 400 s); reaching it counts as caught
#     -o  only the faults whose id matches this extended regular expression
#     -l  the list of faults (default scripts/mutants.list; its head tells the format)
#     -k  keep the scratch copies (build/mutants/) afterwards
# Tests excluded in every run: the package and side-by-side tests (fresh prefixes, a
# second build), VANTREL_MUTANT_EXCLUDE overrides the pattern. A fault whose text is no
# longer found once, exactly, in its file is "not applicable" and not counted; one that
# does not compile is reported and not counted either. Every copy first runs the tests
# unchanged: a copy whose tests fail unchanged stops the run.
# Exits 0 when every planted fault was caught, 1 when some survived, 2 on a broken run.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
list=$repo/scripts/mutants.list
workers=3
jobs=
limit=400
only=
keep=0
while getopts "w:j:t:o:l:k" option; do
  case $option in
    w) workers=$OPTARG ;;
    j) jobs=$OPTARG ;;
    t) limit=$OPTARG ;;
    o) only=$OPTARG ;;
    l) list=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
  esac
done
[ -f "$list" ] || { echo "mutants: no list $list" >&2; exit 2; }
[ -n "$jobs" ] || jobs=$(( $(nproc) / workers > 0 ? $(nproc) / workers : 1 ))
exclude=${VANTREL_MUTANT_EXCLUDE:-package|bitness|vantrel_build_x86_64}
scratch=$repo/build/mutants
faults=$scratch/faults
results=$scratch/results

# --- The list, one folder per fault: id, file, tests, find, replace ---------------------
rm -rf "$faults" "$results"
mkdir -p "$faults" "$results"
perl -e '
  my ($list, $out) = @ARGV;
  open(my $in, "<", $list) or die "cannot read $list\n";
  my ($n, $state, %f) = (0, "", ());
  sub put { my ($name, $text) = @_; open(my $o, ">", "$f{dir}/$name") or die; print $o $text; close $o; }
  while (my $line = <$in>) {
    if ($state eq "") {
      next if $line =~ /^\s*(#|$)/;
      $line =~ /^@ (\S+) (\S+)(?: (\S+))?\s*$/ or die "$list:$.: expected \"@ id file [tests]\"\n";
      $n++;
      %f = (dir => sprintf("%s/%03d", $out, $n), find => "", replace => "");
      mkdir $f{dir};
      put("id", $1); put("file", $2); put("tests", defined $3 ? $3 : "");
      $state = "find";
    } elsif ($line =~ /^@@\s*$/ && $state eq "find") {
      $state = "replace";
    } elsif ($line =~ /^\@end\s*$/ && $state eq "replace") {
      put("find", $f{find}); put("replace", $f{replace});
      $state = "";
    } else {
      $f{$state} .= $line;
    }
  }
  die "$list: the last fault has no \@end\n" if $state ne "";
' "$list" "$faults" || exit 2

# Plants the fault of folder $1 in the tree $2: 0 done, 3 text not found once exactly.
plant() {
  perl -e '
    my ($fault, $tree) = @ARGV;
    sub slurp { local $/; open(my $h, "<", $_[0]) or return undef; my $t = <$h>; close $h; $t }
    my $file = slurp("$fault/file"); my $find = slurp("$fault/find"); my $replace = slurp("$fault/replace");
    my $text = slurp("$tree/$file");
    exit 3 unless defined $text && length $find;
    my $at = index($text, $find);
    exit 3 if $at < 0 || index($text, $find, $at + 1) >= 0;
    substr($text, $at, length $find) = $replace;
    open(my $out, ">", "$tree/$file") or exit 2; print $out $text; close $out;
  ' "$1" "$2"
}

selected=()
for fault in "$faults"/*; do
  id=$(cat "$fault/id")
  [ -z "$only" ] || [[ $id =~ $only ]] || continue
  selected+=("$fault")
done
[ ${#selected[@]} -gt 0 ] || { echo "mutants: no fault matches '$only'" >&2; exit 2; }
[ "$workers" -le ${#selected[@]} ] || workers=${#selected[@]}
echo "mutants: ${#selected[@]} faults from $list, $workers workers, $jobs tests at once each, limit $limit s"

# --- Scratch copies ---------------------------------------------------------------------
stop_copy() {
  local copy=$1
  WINEPREFIX="$copy/build/i686/wineprefix" wineserver -k 2>/dev/null || true
  if mountpoint -q "$copy/build/i686/transfer-full-disk" 2>/dev/null; then
    umount "$copy/build/i686/transfer-full-disk" 2>/dev/null || true
  fi
}
cleanup() {
  for ((w = 0; w < workers; w++)); do stop_copy "$scratch/copy-$w"; done
  [ "$keep" = 1 ] || for ((w = 0; w < workers; w++)); do rm -rf "$scratch/copy-$w"; done
}
trap cleanup EXIT

run_tests() {  # copy pattern log
  local pattern=$2
  (
    . "$1/scripts/wine-env.sh" i686 "$1/build/i686" >/dev/null 2>&1 || exit 2
    cd "$1/build/i686" || exit 2
    timeout -k 20 "$limit" ctest -E "$exclude" ${pattern:+-R "$pattern"} -j"$jobs" --timeout 300 \
      --no-tests=error --output-on-failure --stop-on-failure
  ) >"$3" 2>&1
}

# Failed test names of a ctest log, on one line.
failed_tests() {
  sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' "$1" | tr '\n' ' ' | sed 's/ $//'
}

worker() {
  local w=$1 copy=$scratch/copy-$w i fault id file tests rc outcome detail
  rm -rf "$copy"
  mkdir -p "$copy"
  tar -C "$repo" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$copy" -xf -
  if ! bash "$copy/scripts/build.sh" i686 >"$scratch/baseline-$w.log" 2>&1; then
    echo "broken" >"$results/baseline-$w"
    return
  fi
  if ! run_tests "$copy" "" "$scratch/baseline-tests-$w.log"; then
    echo "broken" >"$results/baseline-$w"
    return
  fi
  stop_copy "$copy"
  echo "ok" >"$results/baseline-$w"
  for ((i = w; i < ${#selected[@]}; i += workers)); do
    fault=${selected[$i]}
    id=$(cat "$fault/id") file=$(cat "$fault/file") tests=$(cat "$fault/tests")
    cp -p "$copy/$file" "$copy/.mutant-original" 2>/dev/null
    plant "$fault" "$copy"
    rc=$?
    detail=
    if [ $rc -ne 0 ]; then
      outcome="not-applicable"
    elif ! cmake --build "$copy/build/i686" >"$fault/build.log" 2>&1; then
      outcome="does-not-build"
    else
      run_tests "$copy" "$tests" "$fault/tests.log"
      rc=$?
      if [ $rc -eq 0 ]; then
        outcome="survived"
      elif [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
        outcome="caught" detail="(timed out)"
      else
        outcome="caught" detail="by $(failed_tests "$fault/tests.log")"
      fi
    fi
    # Back to the original text, with a new time so that the next build sees it.
    [ -f "$copy/.mutant-original" ] && cp "$copy/.mutant-original" "$copy/$file" && touch "$copy/$file"
    stop_copy "$copy"
    # What a faulty build left in the temporary folder (the tests' scratch folders, device
    # files it failed to delete) must not meet the next fault's run.
    rm -rf "$copy"/build/i686/wineprefix/drive_c/users/*/Temp/*
    printf '%s %s %s\n' "$outcome" "$id" "$detail" >"$results/$(basename "$fault")"
    printf 'mutants: %-16s %s %s\n' "$outcome" "$id" "$detail"
  done
}

for ((w = 0; w < workers; w++)); do
  worker "$w" &
done
wait

for ((w = 0; w < workers; w++)); do
  if [ "$(cat "$results/baseline-$w" 2>/dev/null)" != ok ]; then
    echo "mutants: copy $w fails without any fault: see $scratch/baseline-$w.log, baseline-tests-$w.log" >&2
    keep=1
    exit 2
  fi
done

planted=0 caught=0
survivors=() unusable=()
for fault in "${selected[@]}"; do
  read -r outcome id _ <"$results/$(basename "$fault")" || { unusable+=("$(cat "$fault/id") (no result)"); continue; }
  case $outcome in
    caught) planted=$((planted + 1)) caught=$((caught + 1)) ;;
    survived) planted=$((planted + 1)); survivors+=("$id") ;;
    *) unusable+=("$id ($outcome)") ;;
  esac
done
echo
echo "mutants: caught $caught of $planted planted faults ($(( planted ? 100 * caught / planted : 0 ))%)"
for id in "${survivors[@]}"; do echo "mutants: survived: $id"; done
for id in "${unusable[@]}"; do echo "mutants: not counted: $id"; done
[ ${#survivors[@]} -eq 0 ]
