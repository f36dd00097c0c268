#!/bin/bash
# The Debian package as CPack makes it from this build tree (make package does the same from a
# Release tree for /usr): everything a desktop needs is in it, and its dependencies were worked
# out from the programs. Installing it is make package-check's part, outside the tests.
#   package_contents_test.sh BUILD_DIR PREFIX BINDIR LIBEXECDIR DATADIR MANDIR DOCDIR
set -u
build=$1 prefix=$2
# The install directories as absolute paths.
dir() { case $1 in /*) echo "$1" ;; *) echo "$prefix/$1" ;; esac; }
bin=$(dir "$3") libexec=$(dir "$4") data=$(dir "$5") man=$(dir "$6") doc=$(dir "$7")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# gzip: quicker than the default xz, and the contents are the same.
if ! cpack -G DEB -B "$scratch" --config "$build/CPackConfig.cmake" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAILED: cpack" >&2
  exit 1
fi
deb=$(ls "$scratch"/*.deb)
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

dpkg-deb --contents "$deb" | sed 's/.* \.\//\//' >"$scratch/files"
for path in "$bin/kestrine" "$bin/kestrine-cli" \
  "$data/applications/org.example.kestrine.desktop" \
  "$data/metainfo/org.example.kestrine.metainfo.xml" \
  "$data/icons/hicolor/scalable/apps/kestrine.svg" "$data/icons/hicolor/48x48/apps/kestrine.png" \
  "$man/man1/kestrine.1.gz" "$man/man1/kestrine-cli.1.gz" "$doc/copyright" "$doc/changelog.gz" \
  "$data/bash-completion/completions/kestrine" "$data/bash-completion/completions/kestrine-cli" \
  "$data/zsh/site-functions/_kestrine" "$data/fish/vendor_completions.d/kestrine.fish" \
  "$doc/user-guide.html" "$doc/LICENSE" "$doc/THIRD-PARTY-NOTICES.md" \
  "$libexec/kestrine/reverse-selected" "$data/kio/servicemenus/kestrine-reverse.desktop" \
  "$data/nemo/actions/kestrine-reverse.nemo_action" \
  "$data/kestrine/nautilus/Reverse Keeping Timing" "$data/kestrine/thunar/uca.xml"; do
  grep -qxF "$path" "$scratch/files" || fail "not in the package: $path"
done
# The helper must stay executable; the service menu is read, not run.
dpkg-deb --contents "$deb" | grep -F " .$libexec/kestrine/reverse-selected" |
  grep -q '^-rwxr-xr-x' || fail "not executable in the package: $libexec/kestrine/reverse-selected"
dpkg-deb --contents "$deb" | grep -F " .$data/kio/servicemenus/kestrine-reverse.desktop" |
  grep -q '^-rw-r--r--' || fail "the service menu is not a plain file in the package"
# The changelog's entry is the package's version, and the copyright file is machine-readable.
mkdir -p "$scratch/tree"
dpkg-deb --extract "$deb" "$scratch/tree"
version=$(dpkg-deb --field "$deb" Version)
[[ $(gzip -dc "$scratch/tree$doc/changelog.gz" | head -n 1) == "kestrine ($version) "* ]] ||
  fail "the changelog does not start with version $version"
head -n 1 "$scratch/tree$doc/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"

[ "$(dpkg-deb --field "$deb" Package)" = kestrine ] || fail "package name"
depends=$(dpkg-deb --field "$deb" Depends)
for library in libc6 libdeflate0 libgif7 libpng16-16 libqt6core6 libqt6gui6 libqt6widgets6 libstdc++6; do
  [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] ||
    fail "Depends lacks $library: $depends"
done
[[ $(dpkg-deb --field "$deb" Recommends) == *libnotify-bin* ]] ||
  fail "Recommends lacks libnotify-bin"

[ $failures -eq 0 ] || exit 1
echo "package contents: all checks passed"
