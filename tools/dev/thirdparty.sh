# Third-party code from Debian source packages, for ./dev (sourced; uses ROOT, BUILD, JOBS
# and log from it).
#
# Everything here is kept per user outside the clone, in $DC_CACHE, so that a second clone
# on the same machine (CI's, say) finds it ready:
#   $DC_CACHE/src/                 the source packages, fetched with a private apt
#                                  configuration whose deb-src lines come from the machine's
#                                  own sources:
#       tinyxml2-*/                unpacked: the Windows builds compile it, the fuzz build
#                                  instruments it;
#       libre_*.orig.tar.gz        the SIP stack of every build,
#       portaudio19_*.orig.tar.gz  the sound devices' library, and
#       openssl_*.orig.tar.gz      TLS and the ciphers of the Windows builds (the native
#                                  build uses the system's), all as upstream tarballs only
#                                  (the archive lacks their packaging parts), checked
#                                  against third_party/SHA256SUMS;
#   $DC_CACHE/tp/<triple>/<name>-<stamp>/
#                                  a library built static for one target. The stamp hashes
#                                  the tarball's checksum, our patches, the recipe, the
#                                  compiler's version and the libraries it is built on (libre
#                                  on OpenSSL): a change to any of them builds anew.
# A build folder sees them through links: build/<preset>/_src -> $DC_CACHE/src and
# build/_tp/<triple>/<name> -> the library's folder (cmake/ThirdParty.cmake reads them there).
# One ./dev at a time works on the cache (flock); a library is built in a private folder
# and renamed into place whole, so a half-built one is never seen.

DC_CACHE=${DC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dialclient}
TP_SRC=$DC_CACHE/src

# The third-party targets: name, C compiler, archiver and ranlib of each triple.
tp_tools() { # triple -> "cc ar ranlib"
  case $1 in
    x86_64-linux-gnu) echo "gcc ar ranlib" ;;
    *-w64-mingw32) echo "$1-gcc-posix $1-ar $1-ranlib" ;;
    *) echo "unknown third-party target $1" >&2; return 1 ;;
  esac
}

# Runs the arguments with the cache locked against other ./dev runs of this user.
with_cache_lock() {
  mkdir -p "$DC_CACHE"
  (
    flock 9
    "$@"
  ) 9>"$DC_CACHE/lock"
}

apt_source() { # apt-get source arguments...
  local dir=$TP_SRC
  mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/apt/sources.list.d"
  if [ ! -f "$dir/apt/ready" ]; then
    : > "$dir/apt/sources.list.d/src.sources"
    if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
      sed -E 's/^Types:.*\bdeb\b.*/Types: deb-src/' /etc/apt/sources.list.d/*.sources \
        >> "$dir/apt/sources.list.d/src.sources"
    fi
    : > "$dir/apt/src.list"
    if [ -f /etc/apt/sources.list ] && grep -qE '^deb ' /etc/apt/sources.list; then
      sed -nE 's/^deb (.*)/deb-src \1/p' /etc/apt/sources.list > "$dir/apt/src.list"
    fi
  fi
  local O=(-o Dir::Etc::SourceList=$dir/apt/src.list -o Dir::Etc::SourceParts=$dir/apt/sources.list.d
           -o Dir::State::Lists=$dir/apt/lists -o Dir::Cache=$dir/apt/cache
           -o APT::Sandbox::User=root)
  if [ ! -f "$dir/apt/ready" ]; then
    (cd "$dir" && apt-get -q "${O[@]}" update >/dev/null)
    touch "$dir/apt/ready"
  fi
  (cd "$dir" && apt-get -q "${O[@]}" source "$@" >/dev/null 2>&1) || true
}

fetch_tinyxml2_source() {
  if ! compgen -G "$TP_SRC/tinyxml2-*/tinyxml2.cpp" >/dev/null; then
    log "unpacking the tinyxml2 source"
    apt_source tinyxml2
    compgen -G "$TP_SRC/tinyxml2-*/tinyxml2.cpp" >/dev/null || { echo "tinyxml2 source not unpacked" >&2; return 1; }
  fi
}

fetch_tarballs() { # package... (those of third_party/SHA256SUMS to have)
  local name sum missing=() sums
  sums=$(grep -E "  ($(IFS='|'; echo "$*"))_" "$ROOT/third_party/SHA256SUMS")
  while read -r sum name; do
    [ -n "$name" ] || continue
    [ -f "$TP_SRC/$name" ] && echo "$sum  $TP_SRC/$name" | sha256sum -c --quiet - 2>/dev/null || missing+=("$name")
  done <<<"$sums"
  [ ${#missing[@]} -gt 0 ] || return 0
  log "fetching source tarballs: ${missing[*]}"
  local n pkgs=()
  for n in "${missing[@]}"; do rm -f "$TP_SRC/$n"; pkgs+=("${n%%_*}"); done
  apt_source --download-only "${pkgs[@]}"
  (cd "$TP_SRC" && sha256sum -c --quiet - <<<"$sums") || {
    echo "a source tarball is missing or does not match third_party/SHA256SUMS (the archive may" \
         "have moved on to a newer version: put its tarball's name and SHA-256 there)" >&2
    return 1
  }
}

# build/<preset>/_src for the presets that read sources from there.
link_sources() {
  local b
  for b in win32 win64 fuzz; do
    mkdir -p "$BUILD/$b"
    # A folder left by an older ./dev, which kept the sources in the build tree.
    [ -L "$BUILD/$b/_src" ] || rm -rf "$BUILD/$b/_src"
    ln -sfn "$TP_SRC" "$BUILD/$b/_src"
  done
}

# libre, static: <out>/{libre.a,include/,cflags}. cflags holds the defines that programs
# including libre's headers need.
# Built on OpenSSL (TLS transport, SRTP's ciphers): the system's for the native target, ours
# (TP_OPENSSL, see recipe_openssl) for Windows.
recipe_libre() { # out triple cc ar ranlib
  local out=$1 triple=$2 cc=$3 ar=$4 ranlib=$5
  mkdir -p "$out/src"
  tar xzf "$TP_SRC/libre_1.1.0.orig.tar.gz" -C "$out/src" --strip-components=1
  local p
  for p in "$ROOT"/third_party/libre/*.patch; do
    patch -d "$out/src" -p1 --quiet < "$p" || { echo "patch $p does not apply" >&2; return 1; }
  done
  local ssl=(USE_OPENSSL=yes USE_OPENSSL_DTLS=yes USE_OPENSSL_SRTP=yes)
  case $triple in
    *-w64-mingw32) ssl+=(SYSROOT_ALT="$TP_OPENSSL") ;;
    *) [ -f /usr/include/openssl/ssl.h ] || { echo "no OpenSSL headers (libssl-dev): run ./dev deps" >&2; return 1; } ;;
  esac
  local M=(-C "$out/src" --no-print-directory "${ssl[@]}" USE_ZLIB= RELEASE=1 CC="$cc" AR="$ar" RANLIB="$ranlib"
           CCACHE= EXTRA_CFLAGS="-ffile-prefix-map=$out/src=libre -Wno-deprecated-declarations")
  make "${M[@]}" -j "$JOBS" libre.a >"$out/build.log" 2>&1 || { tail -n 30 "$out/build.log" >&2; return 1; }
  make "${M[@]}" --eval='print-cflags: ; @echo $(CFLAGS)' print-cflags | tr ' ' '\n' | grep -E '^-D' > "$out/cflags"
  mv "$out/src/libre.a" "$out/libre.a"
  cp -r "$out/src/include" "$out/include"
  rm -rf "$out/src"
  [ -f "$out/libre.a" ] && [ -s "$out/cflags" ] && [ -f "$out/include/re.h" ]
}

# PortAudio, static: <out>/{libportaudio.a,include/,libs} with only the host APIs the
# client uses (Windows: WinMM and WASAPI; Linux: ALSA). libs names the system libraries a
# program linking it needs.
recipe_portaudio() { # out triple cc ar ranlib
  local out=$1 triple=$2 cc=$3 ar=$4 ranlib=$5
  mkdir -p "$out/src" "$out/obj"
  tar xzf "$TP_SRC/portaudio19_19.6.0.orig.tar.gz" -C "$out/src" --strip-components=1
  local p
  for p in "$ROOT"/third_party/portaudio/*.patch; do
    patch -d "$out/src" -p1 --quiet < "$p" || { echo "patch $p does not apply" >&2; return 1; }
  done
  local files=(common/pa_allocation common/pa_converters common/pa_cpuload common/pa_debugprint common/pa_dither
               common/pa_front common/pa_process common/pa_ringbuffer common/pa_stream common/pa_trace)
  local flags=(-O2 -w -ffile-prefix-map="$out/src=portaudio" -I"$out/src/include" -I"$out/src/src/common")
  case $triple in
    *-w64-mingw32)
      files+=(os/win/pa_win_hostapis os/win/pa_win_util os/win/pa_win_waveformat os/win/pa_win_coinitialize
              hostapi/wmme/pa_win_wmme hostapi/wasapi/pa_win_wasapi)
      flags+=(-I"$out/src/src/os/win" -DPA_USE_WMME=1 -DPA_USE_WASAPI=1 -DPA_USE_DS=0 -DPA_USE_WDMKS=0 -DPA_USE_ASIO=0)
      echo "winmm ole32 uuid" > "$out/libs" ;;
    *)
      files+=(os/unix/pa_unix_hostapis os/unix/pa_unix_util hostapi/alsa/pa_linux_alsa)
      flags+=(-fPIC -I"$out/src/src/os/unix" -DPA_USE_ALSA=1 -DHAVE_CLOCK_GETTIME=1 -DHAVE_NANOSLEEP=1)
      echo "asound m pthread" > "$out/libs" ;;
  esac
  local f objs=()
  for f in "${files[@]}"; do
    "$cc" "${flags[@]}" -c "$out/src/src/$f.c" -o "$out/obj/${f##*/}.o" >>"$out/build.log" 2>&1 ||
      { tail -n 30 "$out/build.log" >&2; return 1; }
    objs+=("$out/obj/${f##*/}.o")
  done
  "$ar" rc "$out/libportaudio.a" "${objs[@]}" && "$ranlib" "$out/libportaudio.a"
  mkdir -p "$out/include"
  cp "$out/src/include/portaudio.h" "$out/include/"
  rm -rf "$out/src" "$out/obj"
  [ -f "$out/libportaudio.a" ] && [ -f "$out/include/portaudio.h" ]
}

# OpenSSL 3, static, for the Windows targets: <out>/{lib/libssl.a,lib/libcrypto.a,include/openssl,libs}.
# Only what TLS 1.2/1.3 and SRTP need: no shared library, engines, loadable modules, legacy
# ciphers or SSLv3, and no configuration file read by itself. Its configuration and module
# folders point at a place only an administrator can write to, never at the build's path
# (which on an agent's PC would name a folder any user can make on drive C:).
recipe_openssl() { # out triple cc ar ranlib
  local out=$1 triple=$2 cc=$3 ar=$4 ranlib=$5 target
  case $triple in
    i686-w64-mingw32) target=mingw ;;
    x86_64-w64-mingw32) target=mingw64 ;;
    *) echo "OpenSSL is built here only for the Windows targets" >&2; return 1 ;;
  esac
  mkdir -p "$out/src" "$out/lib" "$out/include"
  tar xzf "$TP_SRC/openssl_3.0.22.orig.tar.gz" -C "$out/src" --strip-components=1
  # Configure wants a prefix absolute on this machine; the folders compiled in are set on
  # make's command line instead.
  local dir="C:/Program Files/Common Files/SSL"
  ( cd "$out/src" &&
    CC="$cc" AR="$ar" RANLIB="$ranlib" RC="$triple-windres" ./Configure "$target" no-shared no-tests \
      no-engine no-dso no-module no-legacy no-comp no-srp no-ssl3 no-weak-ssl-ciphers no-capieng \
      no-ui-console no-autoload-config --prefix=/nonexistent --libdir=lib \
      -ffile-prefix-map="$out/src=openssl" &&
    make -j "$JOBS" OPENSSLDIR="$dir" ENGINESDIR="$dir/engines" MODULESDIR="$dir/modules" build_libs
  ) >"$out/build.log" 2>&1 || { tail -n 30 "$out/build.log" >&2; return 1; }
  cp "$out/src/libssl.a" "$out/src/libcrypto.a" "$out/lib/"
  cp -r "$out/src/include/openssl" "$out/include/"
  echo "crypt32 ws2_32 user32 advapi32" > "$out/libs"
  rm -rf "$out/src"
  [ -f "$out/lib/libssl.a" ] && [ -f "$out/lib/libcrypto.a" ] && [ -f "$out/include/openssl/ssl.h" ]
}

# One library for one target, from the cache or built into it; build/_tp/<triple>/<name>
# then points at it. The three newest builds of each are kept.
# TP_OUT is then its folder in the cache.
third_party_lib() { # name triple [base]  (name: libre | portaudio | openssl, with recipe_<name>
                    # above; base: the folder of a library it is built on, part of its stamp)
  local name=$1 triple=$2 base=${3:-} tools cc ar ranlib
  tools=$(tp_tools "$triple") || return 1
  read -r cc ar ranlib <<<"$tools"
  command -v "$cc" >/dev/null || { echo "no compiler $cc for $triple: run ./dev deps" >&2; return 1; }
  local package=$name
  [ "$name" = portaudio ] && package=portaudio19
  local stamp
  stamp=$( { grep "^[0-9a-f]*  ${package}_" "$ROOT/third_party/SHA256SUMS"; cat "$ROOT/third_party/$name"/*.patch 2>/dev/null
             declare -f "recipe_$name"; "$cc" --version | head -n 1; [ -z "$base" ] || echo "${base##*/}"; } | sha256sum | cut -c1-16)
  local dir=$DC_CACHE/tp/$triple
  local out=$dir/$name-$stamp
  if [ ! -f "$out/ready" ]; then
    log "building $name for $triple"
    mkdir -p "$dir"
    local tmp
    tmp=$(mktemp -d "$dir/.$name-XXXXXX") && chmod 755 "$tmp"
    "recipe_$name" "$tmp" "$triple" "$cc" "$ar" "$ranlib" || { rm -rf "$tmp"; return 1; }
    echo "$stamp" > "$tmp/ready"
    rm -rf "$out"
    mv -T "$tmp" "$out"
    ls -dt "$dir/$name"-* | tail -n +4 | xargs -r rm -rf
  fi
  mkdir -p "$BUILD/_tp/$triple"
  # A folder left by an older ./dev, which built the libraries in the build tree.
  [ -L "$BUILD/_tp/$triple/$name" ] || rm -rf "$BUILD/_tp/$triple/$name"
  ln -sfn "$out" "$BUILD/_tp/$triple/$name"
  TP_OUT=$out
}

# The sources and every library of the given targets (triples), under the cache's lock.
third_party() { # [--tinyxml2] triple...
  local tinyxml2=
  if [ "${1:-}" = --tinyxml2 ]; then tinyxml2=1; shift; fi
  with_cache_lock third_party_locked "$tinyxml2" "$@"
}
third_party_locked() { # tinyxml2 triple...
  local tinyxml2=$1; shift
  mkdir -p "$TP_SRC"
  if [ -n "$tinyxml2" ]; then
    fetch_tinyxml2_source || return 1
    link_sources
  fi
  local t packages=(libre portaudio19)
  [[ " $* " != *-w64-mingw32* ]] || packages+=(openssl)
  fetch_tarballs "${packages[@]}" || return 1
  for t in "$@"; do
    TP_OPENSSL=
    case $t in
      *-w64-mingw32) third_party_lib openssl "$t" || return 1; TP_OPENSSL=$TP_OUT ;;
    esac
    third_party_lib libre "$t" "$TP_OPENSSL" || return 1
    third_party_lib portaudio "$t" || return 1
  done
}
