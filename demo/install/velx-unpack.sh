#!/bin/sh
# Driver script of the VELX 7.1 demo installation server. The package manager starts it
# in its temporary folder, which holds the downloaded packages, with the installation
# parameters file as its one argument ("sm_parameters.sh"), directly or elevated.
# It deletes the old folders chosen in "dirDelList", unpacks the package files of each
# component of "packages" into that component's folder, writes the set-up files' VELX_DIR
# line, logs to "install.log" in the temporary folder and exits with 0 on success.
# Messages for the user go to standard error; standard output stays silent.
set -u
umask 022
log=install.log

say() { printf '%s\n' "$*" >> "$log" || exit 3; }
fail() {
  printf '%s\n' "ERROR: $*" >> "$log"
  printf '%s\n' "$*" >&2
  exit 1
}

params=${1:-}
[ -n "$params" ] || fail "usage: $0 sm_parameters.sh"
case $params in */*) ;; *) params=./$params ;; esac
[ -f "$params" ] && [ -r "$params" ] || fail "cannot read the parameters file $params"

sep1='~' sep2='^' startMsg='' packages='' dirDelList='' dirDelTmp=''
verbose=no velxDir='' logPath=''
# shellcheck disable=SC1090
. "$params"
# An elevated run says that it runs with the rights it was given.
[ -z "$startMsg" ] || printf '%s\n' "$startMsg" >&2
: >> "$log" || { echo "cannot write $log" >&2; exit 3; }

[ -n "$velxDir" ] && [ -n "$logPath" ] || fail "the parameters file names no installation folder"
dest=$(dirname "$logPath")
say "VELX 7.1 demo suite: installing into $dest"

# A folder of the installation: absolute, inside the destination, no "..".
inside() {
  case $1 in
    "$dest" | "$dest"/*) ;;
    *) return 1 ;;
  esac
  case /$1/ in */../* | */./*) return 1 ;; esac
  return 0
}

removeOldFolders() {
  [ -n "$dirDelList" ] || return 0
  [ -n "$dirDelTmp" ] || fail "old folders to delete, but no dirDelTmp"
  inside "$dirDelTmp" || fail "dirDelTmp is outside the destination: $dirDelTmp"
  mkdir "$dirDelTmp" || fail "cannot make $dirDelTmp"
  n=0
  while IFS= read -r old; do
    [ -n "$old" ] || continue
    [ "$(dirname "$old")" = "$dest" ] && [ -d "$old" ] && [ ! -L "$old" ] \
      || fail "not an old folder of the destination: $old"
    say "removing old folder $old"
    n=$((n + 1))
    mv "$old" "$dirDelTmp/$n" || fail "cannot move $old aside"
  done <<LIST
$dirDelList
LIST
  rm -rf "$dirDelTmp" || fail "cannot remove $dirDelTmp"
}

# Unpacks the files of one component; $1 name, $2 folder, the package files follow.
installComponent() {
  name=$1 dir=$2
  shift 2
  inside "$dir" || fail "the folder of $name is outside the destination: $dir"
  say "component $name -> $dir"
  mkdir -p "$dir" || fail "cannot make $dir"
  for file in "$@"; do
    case $file in
      */* | .* | "") fail "not a package file name: $file" ;;
    esac
    [ -f "$file" ] || fail "the package file $file of $name is missing"
    say "  unpacking $file"
    if [ "$verbose" = yes ]; then
      tar -xzvf "$file" --no-same-owner -C "$dir" >> "$log" 2>&1
    else
      tar -xzf "$file" --no-same-owner -C "$dir"
    fi || fail "cannot unpack $file into $dir"
  done
}

# Quoted for sh and csh alike: each ' becomes '\''.
quoted() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

# The line of the set-up file $1 that begins with $2 gets the installed folder.
writeSetupLine() {
  file=$velxDir/bin/$1
  [ -f "$file" ] || return 0
  VELX_LINE="$2$(quoted "$velxDir")" VELX_HEAD=$2 \
    awk 'index($0, ENVIRON["VELX_HEAD"]) == 1 { print ENVIRON["VELX_LINE"]; next } { print }' \
    "$file" > "$file.new" && mv "$file.new" "$file" || { rm -f "$file.new"; fail "cannot write $file"; }
  say "  set-up file $file"
}

removeOldFolders

# The packages block: per component its name, ^folder^, its package files and ^ref;
# components are separated by a line ~ (sep1), fields marked by ^ (sep2).
name='' dir='' files='' count=0
while IFS= read -r line; do
  case $line in
    "") ;;
    "$sep1") name='' dir='' files='' ;;
    "$sep2"*"$sep2")
      dir=${line#"$sep2"}
      dir=${dir%"$sep2"} ;;
    "$sep2"*)
      [ -n "$name" ] && [ -n "$dir" ] || fail "packages block out of order near $line"
      set -f
      # shellcheck disable=SC2086 # package file names hold no blanks
      installComponent "$name" "$dir" $files
      set +f
      count=$((count + 1)) ;;
    *)
      if [ -z "$name" ]; then name=$line; else files="$files $line"; fi ;;
  esac
done <<BLOCK
$packages
BLOCK
[ "$count" -gt 0 ] || fail "no component to install"

writeSetupLine velx.setup-sh "VELX_DIR="
writeSetupLine velx.setup-csh "setenv VELX_DIR "
say "installed $count component(s); done"
exit 0
