# Wine settings for everything the project runs: a prefix of the build's own, no debug noise, and no
# attempt to download the Mono or Gecko add-ons.
export WINEPREFIX=${WINEPREFIX:-${BUILD_DIR:?}/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

# With wine32 installed, /usr/bin/wine starts a 64-bit program through the 32-bit loader and an
# extra start.exe, which under load now and then fails to start it at all ("ShellExecuteEx failed:
# Internal error"). Every program the project starts with `wine` is 64-bit (32-bit ones are started
# from inside wine), so `wine` is the 64-bit loader itself, found first on PATH; it starts 32-bit
# children through the 32-bit loader beside it.
if [ -x /usr/lib/wine/wine64 ] && [ -x /usr/lib/wine/wine ]; then
  mkdir -p "$BUILD_DIR/wine-bin"
  ln -sfn /usr/lib/wine/wine64 "$BUILD_DIR/wine-bin/wine"
  case ":$PATH:" in *":$BUILD_DIR/wine-bin:"*) ;; *) export PATH="$BUILD_DIR/wine-bin:$PATH" ;; esac
  export WINELOADER=/usr/lib/wine/wine64
fi
