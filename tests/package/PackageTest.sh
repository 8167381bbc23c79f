#!/usr/bin/env bash
# Checks a built .deb from the outside: its control fields, that it unpacks
# into what an installed system expects, and that each program runs from
# there and tells the project's version.
#   PackageTest.sh PACKAGE.deb VERSION gui|nogui
set -uo pipefail

deb="$1"
version="$2"
source="$(cd "$(dirname "$0")/../.." && pwd)"
gui="$3"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if [ ! -f "$deb" ]; then
  echo "FAIL: no package at $deb (build it with scripts/package)" >&2
  exit 1
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"

# ---------------------------------------------------------------- control
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velmora-sorvik ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends="$(field Depends)"
# Computed from the programs' libraries: libc at least, and the TLS and XML
# libraries every program links.
for lib in libc6 libcurl4 libxml2; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
if [ "$gui" = gui ]; then
  for lib in libqt6widgets6 qt6-qpa-plugins; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
  done
fi

# Every entry belongs to root, as dpkg would install it.
not_root="$(dpkg-deb -c "$deb" | awk '$2 != "root/root" { print $6 }')"
[ -z "$not_root" ] || fail "entries not owned by root: $not_root"

# ---------------------------------------------------------------- contents
dpkg -x "$deb" "$root" || { echo "FAIL: dpkg -x" >&2; exit 1; }

programs=(sorvik-cli sorvik-gateway-sim sorvikd)
if [ "$gui" = gui ]; then programs=(sorvik "${programs[@]}"); fi

# The programs and nothing else: no test or benchmark slips in.
expected="$(printf '%s\n' "${programs[@]}" | sort)"
found="$(ls "$root/usr/bin" | sort)"
[ "$found" = "$expected" ] || fail "usr/bin holds: $(echo $found), expected: $(echo $expected)"

doc="$root/usr/share/doc/velmora-sorvik"
for f in "$doc/copyright" "$doc/README.md" "$root/usr/share/bash-completion/completions/sorvik-cli"; do
  [ -s "$f" ] || fail "missing or empty: ${f#"$root"}"
done
bash -n "$root/usr/share/bash-completion/completions/sorvik-cli" || fail "the bash completion does not parse"

# The service: its unit (not enabled: nothing in a .wants folder), its user,
# its example settings, and the scripts that make the user and the settings.
for f in "$root/usr/lib/systemd/system/sorvikd.service" "$root/usr/lib/sysusers.d/velmora-sorvik.conf" \
  "$doc/examples/sorvikd.ini"; do
  [ -s "$f" ] || fail "missing or empty: ${f#"$root"}"
done
[ -z "$(find "$root" -path '*.wants*')" ] || fail "the package enables a unit"
grep -q '^Type=notify$' "$root/usr/lib/systemd/system/sorvikd.service" || fail "the unit is not Type=notify"
control="$scratch/control"
dpkg-deb -e "$deb" "$control" || fail "dpkg-deb -e"
for script in postinst postrm; do
  [ -x "$control/$script" ] || fail "no $script"
  sh -n "$control/$script" || fail "$script does not parse"
done
grep -q 'install -m 0640 -o root -g sorvikd' "$control/postinst" || fail "postinst does not make the settings 0640"

# The changelog of a native package, its first entry this version.
if gzip -t "$doc/changelog.gz" 2>/dev/null; then
  top="$(zcat "$doc/changelog.gz" | head -1)"
  [[ "$top" == "velmora-sorvik ($version) "* ]] || fail "the changelog begins '$top', not with $version"
else
  fail "no changelog usr/share/doc/velmora-sorvik/changelog.gz"
fi

# Built with the distribution's hardening: relocations read-only and bound
# at start, position-independent, C library calls checked (the _chk forms).
# (Each listing is taken whole first: grep -q leaves early, and with
# pipefail the writer's broken pipe would count as a failure.)
for p in "${programs[@]}"; do
  binary="$root/usr/bin/$p"
  segments="$(readelf -lW "$binary")"
  dynamic="$(readelf -dW "$binary")"
  header="$(readelf -hW "$binary")"
  symbols="$(nm -D "$binary")"
  grep -q GNU_RELRO <<<"$segments" || fail "$p is not linked with relro"
  grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$p is not linked with bind-now"
  grep -q 'DYN (' <<<"$header" || fail "$p is not position-independent"
  grep -q '_chk@' <<<"$symbols" || fail "$p calls no checked (fortified) C library function"
done

# lintian, with its own verdict: errors and warnings fail, and so does any
# misspelling it finds, apart from the overrides the package ships
# (spellings that are the service's own). In the programs themselves only
# whole words count: the compiler shares the tail of one string with
# another, and a scan of the binary then reads "messsage" or "defaulH" where
# the source says no such thing; those finds change with every build.
if out="$(lintian --fail-on error,warning --display-info "$deb" 2>&1)"; then
  misspelt="$(grep 'spelling-error' <<<"$out" | grep -v 'spelling-error-in-binary' || true)"
  for word in $(grep -o 'spelling-error-in-binary [^ ]*' <<<"$out" | cut -d' ' -f2 | sort -u); do
    if grep -rqw --include='*.cpp' --include='*.h' -e "$word" "$source/src" "$source/tools" 2>/dev/null; then
      misspelt+=$'\n'"$(grep "spelling-error-in-binary $word " <<<"$out")"
    fi
  done
  if grep -q 'spelling-error' <<<"$misspelt"; then
    fail "lintian finds misspellings: $misspelt"
  fi
else
  fail "lintian: $out"
fi

for p in "${programs[@]}"; do
  section=1
  [ "$p" = sorvikd ] && section=8
  page="$root/usr/share/man/man$section/$p.$section.gz"
  if ! gzip -t "$page" 2>/dev/null; then
    fail "no manual page usr/share/man/man$section/$p.$section.gz"
    continue
  fi
  zcat "$page" | grep -q "^\.TH .*\"Velmora Sorvik $version\"" || fail "the manual page of $p does not carry $version"
  if command -v groff >/dev/null; then
    warnings="$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)"
    [ -z "$warnings" ] || fail "groff warns about the manual page of $p: $warnings"
  fi
done

if [ "$gui" = gui ]; then
  desktop="$root/usr/share/applications/velmora-sorvik.desktop"
  if [ -f "$desktop" ]; then
    out="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop-file-validate: $out"
    exec_name="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
    [ -x "$root/usr/bin/$exec_name" ] || fail "the desktop entry starts '$exec_name', which the package lacks"
    icon="$(sed -n 's/^Icon=//p' "$desktop")"
    [ -s "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon $icon.svg"
  else
    fail "no desktop entry"
  fi
fi

# ---------------------------------------------------------------- programs
# Run from the unpacked tree with a home of their own: asking a program
# about itself must neither open a window nor leave a settings file.
home="$scratch/home"
work="$scratch/work"
mkdir -p "$home" "$work"
run() {
  (cd "$work" && env HOME="$home" XDG_CONFIG_HOME="$home/.config" QT_QPA_PLATFORM=offscreen \
    timeout 30 "$root/usr/bin/$1" "$2")
}
for p in "${programs[@]}"; do
  out="$(run "$p" --version 2>"$scratch/err")"
  rc=$?
  [ $rc -eq 0 ] || fail "$p --version exits with $rc: $(cat "$scratch/err")"
  [ "$out" = "$p $version" ] || fail "$p --version prints '$out', expected '$p $version'"

  out="$(run "$p" --help 2>"$scratch/err")"
  rc=$?
  [ $rc -eq 0 ] || fail "$p --help exits with $rc: $(cat "$scratch/err")"
  [[ "$out" == "Usage: $p "* ]] || fail "$p --help does not begin with its usage: $(echo "$out" | head -1)"
done
left="$(find "$home" "$work" -mindepth 1)"
[ -z "$left" ] || fail "asking the programs about themselves left: $left"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) of $deb failed" >&2
  exit 1
fi
echo "package $deb: all checks passed"
