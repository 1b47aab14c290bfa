# The Wine environment of every script that runs Wine: the ctest emulator
# (build/windows/wine-run, made from cmake/wine-run.in), scripts/demo and
# bench/payload-bench source this file (bash).
#
#   wine_env                      the variables every run needs (below)
#   wine_env_sandbox DIR          WINEPREFIX=DIR/prefix and HOME=DIR/home (made here);
#                                 the prefix itself is made or copied by the caller
#   wine_env_unlink_user_folders PREFIX
#                                 makes the user folders of a fresh prefix, which are
#                                 links to the HOME of the moment, real folders
#   wine_env_start_x DIR          starts an Xvfb display of its own (its number in
#                                 DIR/display) and exports DISPLAY; fails when it
#                                 does not come up
#   wine_env_stop                 ends the sandbox prefix's wineserver and the Xvfb
#                                 started here, and waits for both (for an EXIT trap)

wine_env() {
  export WINEDEBUG=${WINEDEBUG:--all}
  # Wine maps Windows file names to Unix ones through the locale: without UTF-8 it
  # cannot create the Chinese names the installer writes.
  export LC_ALL=C.UTF-8
  # No menu entries for saved shortcuts, no Mono or Gecko prompts.
  export WINEDLLOVERRIDES='winemenubuilder.exe=d;mscoree=d;mshtml=d'
}

wine_env_prefix=
wine_env_xpid=

wine_env_sandbox() {
  wine_env_prefix=$1/prefix
  export WINEPREFIX=$wine_env_prefix HOME=$1/home
  mkdir -p "$HOME"
}

wine_env_unlink_user_folders() {
  local link
  for link in "$1"/drive_c/users/*/* "$1"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Templates; do
    if [ -L "$link" ]; then rm -f "$link" && mkdir -p "$link"; fi
  done
}

wine_env_start_x() {
  local file=$1/display _
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$file" >/dev/null 2>&1 &
  wine_env_xpid=$!
  for _ in $(seq 100); do [ -s "$file" ] && break; sleep 0.05; done
  [ -s "$file" ] || return 1
  export DISPLAY=:$(head -n1 "$file")
}

wine_env_stop() {
  if [ -n "$wine_env_prefix" ]; then
    WINEPREFIX=$wine_env_prefix wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX=$wine_env_prefix wineserver -w >/dev/null 2>&1 || true
  fi
  if [ -n "$wine_env_xpid" ]; then
    kill "$wine_env_xpid" 2>/dev/null || true
    wait "$wine_env_xpid" 2>/dev/null || true
    wine_env_xpid=
  fi
}
