# ./dev dist (sourced by ./dev; uses ROOT, BUILD, JOBS, log, cmd_deps and configure from it).
# The 32-bit Windows program with its configuration samples and a deployment note in one
# zip, the same as a per-user installer (NSIS), and the native release build's install tree.
cmd_dist() {
  cmd_deps
  local p
  for p in win32 release; do
    log "building $p"
    configure "$p"
    cmake --build "$BUILD/$p" --target ZURaziRorodi qvdialctl -j "$JOBS"
  done
  rm -rf "$ROOT/dist"
  mkdir -p "$ROOT/dist"
  log "installing the Linux tree into dist/linux"
  cmake --install "$BUILD/release" --prefix "$ROOT/dist/linux" >/dev/null
  log "packing dist/ZURaziRorodi-win32.zip"
  python3 "$ROOT/tools/dev/pack_zip.py" "$ROOT" "$BUILD/win32" "$ROOT/dist/ZURaziRorodi-win32.zip"
  # The installer (src/app/deploy/installer.nsi) from the same files, with the version the
  # build compiled into the program (build/win32/generated/DcVersion.h).
  log "making dist/ZURaziRorodi-setup.exe"
  local header=$BUILD/win32/generated/DcVersion.h version dotted
  version=$(sed -nE 's/^#define DC_VERSION_TEXT "(.*)"$/\1/p' "$header")
  dotted=$(sed -nE 's/^#define DC_VERSION_DOTTED "(.*)"$/\1/p' "$header")
  [ -n "$version" ] && [ -n "$dotted" ] || { echo "dist: no version in $header" >&2; exit 1; }
  makensis -V2 -NOCD "-DDC_VERSION=$version" "-DDC_VERSION_DOTTED=$dotted" \
    "-DDC_EXE=$BUILD/win32/src/app/ZURaziRorodi.exe" "-DDC_CTL=$BUILD/win32/tools/qvdialctl/qvdialctl.exe" \
    "-DDC_ROOT=$ROOT" "-DDC_OUTFILE=$ROOT/dist/ZURaziRorodi-setup.exe" "$ROOT/src/app/deploy/installer.nsi"
  printf '  %9d  ZURaziRorodi-setup.exe (version %s)\n' "$(stat -c %s "$ROOT/dist/ZURaziRorodi-setup.exe")" "$version"
  # What a crash report is read with, kept beside the package and never shipped: the
  # Windows program exactly as packed with its link map (function addresses; the crash
  # line gives the load address), and the Linux program with its debug information (the
  # backtrace's +0x offsets go to addr2line -f -C -e).
  local sym=$ROOT/dist/symbols-$version
  log "keeping the symbols in dist/symbols-$version"
  mkdir -p "$sym/win32" "$sym/linux"
  cp "$BUILD/win32/src/app/ZURaziRorodi.exe" "$BUILD/win32/src/app/ZURaziRorodi.map" "$sym/win32/"
  cp "$BUILD/release/src/app/ZURaziRorodi" "$sym/linux/"
  echo "dist/ZURaziRorodi-win32.zip, dist/ZURaziRorodi-setup.exe, dist/linux and dist/symbols-$version are ready"
}
