#!/bin/sh
# Makes the demo installation server into a directory: the task document with every page
# of the installation road, the driver script, the three package archives of the demo
# suite (packed here from demo/install/packages) and the server file listing with their
# MD5 sums and sizes. The directory is then read with "-uri DIR", or served over HTTP(S)
# when SERVER, the address it is served at, is given: the task names it as the package
# server (a local directory needs none).
#   demo/make_install_demo.sh DIR [SERVER]
set -eu
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 DIR [SERVER]" >&2; exit 2; }
src=$(cd "$(dirname "$0")/install" && pwd)
server=${2:-}
mkdir -p "$1"
out=$(cd "$1" && pwd)

# The server address in XML text and in a sed replacement.
escaped=$(printf '%s' "$server" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/[|&\\]/\\&/g')
sed "s|@SERVER@|$escaped|" "$src/sm_task.xml" > "$out/sm_task.xml"
cp "$src/velx-unpack.sh" "$out/velx-unpack.sh"

# Entries are named without "./", so unpacking never touches the target folder itself.
pack() {
  (cd "$src/packages/$2" && tar -czf "$out/$1" --owner=0 --group=0 --numeric-owner --sort=name -- *)
}
pack velx-core-7.1-lin64.tar.gz core
pack velx-examples-7.1.tar.gz examples
pack velx-docs-7.1.tar.gz docs

{
  echo "# md5 size name"
  for f in velx-core-7.1-lin64.tar.gz velx-examples-7.1.tar.gz velx-docs-7.1.tar.gz; do
    sum=$(md5sum "$out/$f" | cut -d' ' -f1)
    size=$(stat -c %s "$out/$f")
    echo "$sum $size $f"
  done
} > "$out/listing.txt"
chmod -R a+rX "$out"
