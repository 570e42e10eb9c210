#!/usr/bin/env bash
# Builds the Windows program with Debian's MinGW-w64 and tests it under Wine:
#   bash scripts/windows.sh
# Installs what it needs (Debian packages only), builds OpenSSL's libcrypto and Qt's qtbase for
# Windows from Debian's own source packages, GoogleTest from /usr/src/googletest, then the program
# and its tests; lays out the install folder build/windows/Quorvane/ (the program with everything
# it needs on a Windows machine) and its zip build/windows/Quorvane.zip; runs the tests under
# Wine, and starts a copy of the install folder alone under Xvfb to see its window, its first
# HTTPS request and to close it. Everything lands in build/windows/; a finished stage is reused by
# the next run of the same sources. Exits non-zero when any step or test fails.
#
# The tests and the program's start run where nothing can leave the machine (scripts/offline.sh).
#
# QUORVANE_WINDOWS_JOBS sets the build's parallel jobs (default: every core).
# QUORVANE_WINDOWS_SHOT names a PNG file for a screenshot of the program's window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/offline.sh

work="$root/build/windows"
sources="$work/sources"
prefix="$work/prefix"
program="$work/program"
jobs=${QUORVANE_WINDOWS_JOBS:-$(nproc)}
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
host_cmake_dir=/usr/lib/x86_64-linux-gnu/cmake
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
# Debian's Wine comes without its preloader, which reserves the addresses a Windows process needs
# before anything else can take them: with address-space randomisation about one start in a
# thousand finds the shared user data's address taken ("failed to map the shared user data"),
# and Wine ends the program at once with exit code 1 and no output. Every Windows program here
# runs without randomisation (its children inherit that), the tests as CTest's emulator.
wine_run=(setarch x86_64 -R "$wine")
mkdir -p "$work" "$sources" "$prefix"

stage_started=0
stage() {
  stage_started=$(date +%s)
  echo "== windows: $1 =="
}
stage_done() {
  echo "== windows: $1 took $(($(date +%s) - stage_started)) s =="
}

# A stage's result is kept with a stamp of what made it; a different recipe builds it again.
stamp_matches() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

# ---- packages ------------------------------------------------------------------------------
stage "packages"
bash scripts/deps.sh
windows_packages=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev xvfb xauth x11-apps netpbm)
missing=()
for p in "${windows_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# Source packages come from the machine's own bookworm archive.
src_list=/etc/apt/sources.list.d/quorvane-src.sources
need_update=0
if ! apt-get source --print-uris qt6-base >/dev/null 2>&1; then
  archive=$(grep -h -m1 -E '^URIs:.*debian/?$' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' || true)
  "${sudo_cmd[@]}" tee "$src_list" >/dev/null <<EOF
Types: deb-src
URIs: ${archive:-http://deb.debian.org/debian}
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  need_update=1
fi
if ((${#missing[@]})) || ((need_update)); then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  ((${#missing[@]} == 0)) || "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
stage_done "packages"

# ---- sources -------------------------------------------------------------------------------
# Qt for Windows must be the very version of the host's Qt, whose moc, rcc and uic it uses.
stage "sources"
qt_version=$(dpkg-query -W -f='${source:Version}' qt6-base-dev)
qt_dsc="qt6-base_${qt_version#*:}.dsc"
(
  cd "$sources"
  [ -f "$qt_dsc" ] || apt-get source --download-only "qt6-base=$qt_version"
  ls openssl_*.dsc >/dev/null 2>&1 || apt-get source --download-only openssl
)
openssl_dsc=$(cd "$sources" && ls openssl_*.dsc | sort -V | tail -1)
unpack() {  # <dsc> <folder>
  rm -rf "$2"
  dpkg-source --no-check -x "$sources/$1" "$2" >/dev/null
}
stage_done "sources"

# ---- OpenSSL: libcrypto for the program (RSA-OAEP, AES-GCM, SHA-256, random bytes) ----------
# Static, so that Quorvane.exe carries it; TLS itself is Windows' own (Schannel, through Qt).
stage "OpenSSL"
openssl_recipe="$openssl_dsc mingw64 no-shared no-tests no-module"
if ! stamp_matches "$prefix/openssl.stamp" "$openssl_recipe"; then
  rm -rf "$work/openssl-obj" "$prefix/openssl"
  unpack "$openssl_dsc" "$work/openssl-src"
  mkdir -p "$work/openssl-obj"
  (
    cd "$work/openssl-obj"
    "$work/openssl-src/Configure" mingw64 no-shared no-tests no-module \
      --prefix="$prefix/openssl" --libdir=lib \
      CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
      RC=x86_64-w64-mingw32-windres >/dev/null
    make -j"$jobs" build_libs >/dev/null
    make install_dev >/dev/null
  )
  rm -rf "$work/openssl-obj" "$work/openssl-src"
  echo "$openssl_recipe" > "$prefix/openssl.stamp"
fi
stage_done "OpenSSL"

# ---- Qt: qtbase for Windows, only what the program uses --------------------------------------
# Core, Gui, Widgets, Network (TLS through Schannel), Concurrent, Test; the Windows, offscreen
# and minimal platform plugins. Debian's tarball lacks 3rdparty/wintab and sqlite (table events
# and SQL off); Direct2D stays on, as the Windows platform plugin needs it to link in 6.4.
stage "Qt"
qt_options=(
  -prefix "$prefix/qt" -xplatform win32-g++ -qt-host-path /usr -release -shared
  -nomake examples -nomake tests
  -no-dbus -no-opengl -no-feature-vulkan -no-feature-sql -no-feature-xml -no-feature-printsupport
  -no-feature-tabletevent -no-openssl -schannel -no-icu -no-zstd
  -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz
)
qt_recipe="$qt_dsc ${qt_options[*]}"
if ! stamp_matches "$prefix/qt.stamp" "$qt_recipe"; then
  rm -rf "$work/qt-obj" "$prefix/qt"
  unpack "$qt_dsc" "$work/qtbase-src"
  mkdir -p "$work/qt-obj"
  (
    cd "$work/qt-obj"
    "$work/qtbase-src/configure" "${qt_options[@]}" -- \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir" >configure.log 2>&1 ||
      { tail -50 configure.log; exit 1; }
    cmake --build . --parallel "$jobs" >build.log 2>&1 || { grep -B2 -A20 -m3 'FAILED' build.log; exit 1; }
    cmake --install . >/dev/null
  )
  rm -rf "$work/qt-obj" "$work/qtbase-src"  # 1.5 GB of scratch
  echo "$qt_recipe" > "$prefix/qt.stamp"
fi
stage_done "Qt"

# ---- GoogleTest --------------------------------------------------------------------------
stage "GoogleTest"
gtest_recipe="$(dpkg-query -W -f='${Version}' googletest) static"
if ! stamp_matches "$prefix/googletest.stamp" "$gtest_recipe"; then
  rm -rf "$work/googletest-obj" "$prefix/googletest"
  cmake -S /usr/src/googletest -B "$work/googletest-obj" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix/googletest" >/dev/null
  cmake --build "$work/googletest-obj" --parallel "$jobs" >/dev/null
  cmake --install "$work/googletest-obj" >/dev/null
  rm -rf "$work/googletest-obj"
  echo "$gtest_recipe" > "$prefix/googletest.stamp"
fi
stage_done "GoogleTest"

# ---- nlohmann/json and tsl's ordered map: header-only libraries, each in a prefix of its own
# (their packages name /usr's include folder, whose C headers must not reach the cross compiler)
header_only() {  # header_only <prefix name> <include folder> <cmake package folder>
  rm -rf "$prefix/$1"
  mkdir -p "$prefix/$1/include" "$prefix/$1/share/cmake"
  cp -r "/usr/include/$2" "$prefix/$1/include/"
  cp -r "/usr/share/cmake/$3" "$prefix/$1/share/cmake/"
}
header_only nlohmann nlohmann nlohmann_json
header_only tsl tsl tsl-ordered-map

# ---- the program and its tests -------------------------------------------------------------
# A test build: every server and download it would reach lies on a closed port of 127.0.0.1.
stage "program"
prefixes="$prefix/qt;$prefix/openssl;$prefix/googletest;$prefix/nlohmann;$prefix/tsl"
cmake -S "$root" -B "$program" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefixes" -DCMAKE_FIND_ROOT_PATH="$prefixes" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir" \
  -DOPENSSL_ROOT_DIR="$prefix/openssl" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$(IFS=';'; echo "${wine_run[*]}")" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DQUORVANE_BUILD_BENCHMARKS=OFF \
  -DQUORVANE_BOOTSTRAP_CURRENT_SERVER=https://127.0.0.1:9 -DQUORVANE_BOOTSTRAP_SPARE_SERVER=https://127.0.0.1:9 \
  -DQUORVANE_LEGACY_SPARE_SERVER=https://127.0.0.1:9 -DQUORVANE_RULESET_HOST=https://127.0.0.1:9 \
  -DQUORVANE_CFST_DOWNLOAD_URL=https://127.0.0.1:9/100mb.bin >/dev/null
cmake --build "$program" --parallel "$jobs"
stage_done "program"

# ---- the install folder --------------------------------------------------------------------
# Beside Quorvane.exe: the assets as every build stages them (core, docs, quorvane/assets/i18n),
# every DLL it and its plug-ins import that Windows does not have (Qt's, and the MinGW runtime's,
# which Qt's DLLs need as DLLs), the plug-ins it loads (the Windows platform, Schannel for TLS,
# the ICO image of its icon and the GIF and JPEG images of ads), and Qt's own texts in Chinese and
# Persian; qt.conf makes the folder Qt's prefix, where those texts are looked for. Stripped of
# symbols, and zipped.
stage "install folder"
install="$work/Quorvane"
mingw_dlls=("$prefix/qt/bin" /usr/lib/gcc/x86_64-w64-mingw32/12-posix /usr/x86_64-w64-mingw32/lib)
# Wine's DLLs, named as Windows names its own; the API sets (api-ms-win-*) Windows resolves itself.
windows_dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
rm -rf "$install" "$work/Quorvane.zip"
mkdir -p "$install/translations"
cp -r "$root/assets/." "$install/"
cp "$program/Quorvane.exe" "$install/"
for plugin in platforms/qwindows.dll tls/qschannelbackend.dll imageformats/qico.dll imageformats/qgif.dll \
              imageformats/qjpeg.dll; do
  mkdir -p "$install/$(dirname "$plugin")"
  cp "$prefix/qt/plugins/$plugin" "$install/$plugin"
done
cp /usr/share/qt6/translations/qtbase_zh_CN.qm /usr/share/qt6/translations/qtbase_fa.qm "$install/translations/"
printf '[Paths]\nPrefix = .\n' > "$install/qt.conf"
copy_imports() {  # <PE file>: copies the DLLs it imports into the folder, and theirs in turn
  local name found dir
  for name in $(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'); do
    [ -e "$install/$name" ] && continue
    found=""
    for dir in "${mingw_dlls[@]}"; do [ -f "$dir/$name" ] && found="$dir/$name" && break; done
    if [ -n "$found" ]; then
      cp "$found" "$install/$name"
      copy_imports "$install/$name"
    elif [[ ! "${name,,}" =~ ^api-ms-win- ]] && ! find "$windows_dlls" -maxdepth 1 -iname "$name" | grep -q .; then
      echo "$1 imports $name, which is neither built here nor part of Windows" >&2
      return 1
    fi
  done
}
while read -r module; do copy_imports "$module"; done < <(find "$install" -iname '*.exe' -o -iname '*.dll')
find "$install" \( -iname '*.exe' -o -iname '*.dll' \) -exec x86_64-w64-mingw32-strip --strip-unneeded {} +
(cd "$work" && python3 -m zipfile -c Quorvane.zip Quorvane)
echo "install folder: $install ($(du -sh "$install" | cut -f1); zipped $(du -sh "$work/Quorvane.zip" | cut -f1))"
stage_done "install folder"

# ---- Wine ----------------------------------------------------------------------------------
# A prefix of our own under the build folder, with its own wineserver. Wine's Mono and Gecko
# are turned off: without them it would try to download them.
windows_path() { echo "Z:${1//\//\\}"; }
export WINEPREFIX="$work/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"  # and a crash ends the process at once
export WINEPATH="$(windows_path "$prefix/qt/bin");$(windows_path /usr/lib/gcc/x86_64-w64-mingw32/12-posix);$(windows_path /usr/x86_64-w64-mingw32/lib)"
stop_wine() { "$wineserver" -k 2>/dev/null || true; }
trap stop_wine EXIT

stage "Wine prefix"
# A start of the prefix runs its services (a desktop, device and plug-and-play services), which
# would hold the first test's output pipe open or fail its start: let the prefix settle, then keep
# one server with its services running for all the tests. The server makes the programs' sockets
# and opens their files, so it runs offline too: then the tests are.
"${wine_run[@]}" wineboot -i >/dev/null 2>&1
"$wineserver" -w
offline "$wineserver" -p
offline "${wine_run[@]}" cmd /c exit >/dev/null 2>&1
sleep 2
stage_done "Wine prefix"

status=0
stage "tests under Wine"
# A test that times out is run once more: Wine itself now and then hangs a process at its start
# or end under heavy load; a test that really hangs times out again.
(cd "$program" && offline ctest --output-on-failure --parallel "$jobs" --timeout 600 --repeat after-timeout:2) || status=1
stage_done "tests under Wine"

# The install folder, copied alone to a fresh place, under Xvfb with nothing on Wine's search path:
# its window must appear, it must load nothing from outside the folder and Windows, its first
# HTTPS request must reach the TLS handshake (a loopback server whose certificate it does not
# trust refuses it) instead of failing to set TLS up, and closing the window must end the
# program with 0. The runtime folder's name has Persian and Chinese letters, outside every ANSI
# code page; closing to the tray is turned off, and every other server the program would ask
# lies on a closed loopback port. Wine's fonts break Qt's default (GDI) font engine
# (QWindowsFontEngine::getCMap reads a name offset Wine leaves unset), so the program is given
# FreeType's; Wine passes no QT_* variable to Windows programs, so it goes on the command line.
smoke_test() {
  local shot=$1 smoke="$work/smoke"
  local runtime="$smoke/runtime رانتایم 运行"
  rm -rf "$smoke"
  mkdir -p "$smoke/fresh" "$runtime"
  cp -a "$install" "$smoke/fresh/Quorvane"
  echo '{"close_to_tray_on_close": false}' > "$runtime/state.json"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$smoke/key.pem" -out "$smoke/cert.pem" 2>/dev/null
  # The TLS server runs beside the program, in its network namespace.
  (
    unset WINEPATH
    LC_ALL=C.UTF-8 QUORVANE_RUNTIME_ROOT="$(windows_path "$runtime")" \
    LOG="$runtime/logs/quorvane.log" SMOKE="$smoke" SHOT="$shot" WINE="$wine" \
    CHECK="$program/tests/tools/window_check.exe" EXE="$(windows_path "$smoke/fresh/Quorvane/Quorvane.exe")" \
    READY="$(windows_path "$smoke/ready")" GO="$(windows_path "$smoke/go")" \
      offline xvfb-run -a -s "-screen 0 1280x900x24" bash -c '
        port=$(python3 -c "import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])")
        openssl s_server -accept "127.0.0.1:$port" -cert "$SMOKE/cert.pem" -key "$SMOKE/key.pem" -www \
          >"$SMOKE/tls-server.log" 2>&1 &
        tls_server=$!
        export QUORVANE_SERVER_OVERRIDE="https://127.0.0.1:$port"
        setarch x86_64 -R "$WINE" "$CHECK" "$EXE" "$READY" "$GO" -platform windows:fontengine=freetype &
        check=$!
        for _ in $(seq 1200); do [ -e "$SMOKE/ready" ] || ! kill -0 "$check" 2>/dev/null && break; sleep 0.1; done
        if [ -e "$SMOKE/ready" ]; then
          # The start-up synchronisation asks the TLS server; wait for its answer to be logged.
          for _ in $(seq 600); do grep -q "SSL handshake failed\|TLS initialization failed" "$LOG" 2>/dev/null && break; sleep 0.1; done
          sleep 1  # let the window show the failed synchronisation
          mkdir -p "$(dirname "$SHOT")"
          xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > "$SHOT" && echo "screenshot: $SHOT"
        fi
        touch "$SMOKE/go"
        wait "$check"
        status=$?
        kill "$tls_server"
        exit "$status"'
  ) | tee "$smoke/check.log"
  local result=${PIPESTATUS[0]}
  echo "-- the program's log:"
  cat "$runtime/logs/quorvane.log" 2>/dev/null || true
  if ! grep -q "SSL handshake failed" "$runtime/logs/quorvane.log" 2>/dev/null ||
     grep -q "TLS initialization failed" "$runtime/logs/quorvane.log"; then
    echo "the HTTPS request did not reach the TLS handshake" >&2
    result=1
  fi
  # Its icon came through the ICO plug-in, its TLS through Schannel's, its window through Windows'.
  local plugin
  for plugin in 'imageformats\qico.dll' 'tls\qschannelbackend.dll' 'platforms\qwindows.dll'; do
    grep -qiF "plug-in: $plugin" "$smoke/check.log" || { echo "the program did not load $plugin" >&2; result=1; }
  done
  return $result
}
stage "Quorvane.exe under Xvfb"
# A fresh wineserver, whose desktop is made on the Xvfb display: the one the tests left behind
# made its desktop without any display.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
smoke_test "${QUORVANE_WINDOWS_SHOT:-$work/quorvane-window.png}" || status=1
stage_done "Quorvane.exe under Xvfb"

"$wineserver" -w
exit "$status"
