#!/usr/bin/env bash
# Builds the Windows executable a user can take: one static file that needs nothing
# beside it, stripped, into dist/ with its SHA-256.
# Usage: scripts/windows-release.sh   ->  dist/tavik-files-helper.exe and .sha256
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "${JOBS:-2}" --target tavik-files-helper

mkdir -p dist
exe=dist/tavik-files-helper.exe
x86_64-w64-mingw32-strip -o "$exe.tmp" build/mingw/tavik-files-helper.exe

# Only DLLs that every Windows has may be imported: anything else would have to be
# shipped beside the executable.
imports=$(x86_64-w64-mingw32-objdump -p "$exe.tmp" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
for dll in $imports; do
  case "$dll" in
    kernel32.dll | advapi32.dll | user32.dll | shell32.dll | ws2_32.dll | crypt32.dll | \
      iphlpapi.dll | msvcrt.dll | bcrypt.dll | gdi32.dll | ole32.dll | secur32.dll | \
      api-ms-win-*.dll) ;;
    *)
      rm -f "$exe.tmp"
      echo "windows-release: $dll is not a system DLL; the executable would not run alone" >&2
      exit 1
      ;;
  esac
done

mv "$exe.tmp" "$exe"
(cd dist && sha256sum tavik-files-helper.exe >tavik-files-helper.exe.sha256)
echo "$exe ($(stat -c %s "$exe") bytes), imports: $(echo $imports)"
cat dist/tavik-files-helper.exe.sha256
