# Wine settings for everything the project runs: a prefix of the build's own, no debug noise, and no
# attempt to download the Mono or Gecko add-ons.
export WINEPREFIX=${WINEPREFIX:-${BUILD_DIR:?}/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
