#!/usr/bin/env bash
# Makes the Debian package from a build directory (as `cpack -G DEB` there does) and
# checks what it holds: the three programs, the desktop entry with its icon, and the
# Debian packages it depends on. Nothing is installed.
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log"
  exit 1
fi
debs=("$out"/lumorizer_*.deb)
[ -f "${debs[0]}" ] || { echo "no package made"; ls -la "$out"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/lumorizer ./usr/bin/romflash ./usr/bin/devsim \
         ./usr/share/applications/lumorizer.desktop \
         ./usr/share/icons/hicolor/scalable/apps/lumorizer.svg; do
  grep -qx -- "$f" <<<"$contents" || { echo "the package lacks $f"; echo "$contents"; exit 1; }
done

depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for p in libqt5core5a libqt5gui5 libqt5widgets5 libqt5network5 libqt5serialport5 zlib1g; do
  grep -Eq "(^|[ ,])$p( |,|$)" <<<"$depends" || { echo "Depends lacks $p"; exit 1; }
done

# The entry starts the installed program and names the installed icon.
entry=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/lumorizer.desktop)
grep -qx 'Exec=lumorizer' <<<"$entry" || { echo "desktop entry: no Exec=lumorizer"; exit 1; }
grep -qx 'Icon=lumorizer' <<<"$entry" || { echo "desktop entry: no Icon=lumorizer"; exit 1; }

# The packaged engine runs from where it was unpacked.
dpkg-deb -x "$deb" "$out/root"
"$out/root/usr/bin/romflash" version >"$out/version.txt" 2>&1 || true
grep -q "romflash v" "$out/version.txt" || { echo "the packaged romflash does not run:"; cat "$out/version.txt"; exit 1; }
echo "ok"
