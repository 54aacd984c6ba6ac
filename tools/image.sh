# Sourced by run.sh, debug.sh and flash.sh: the image they use, in $elf.
#   F746SIM_FIRMWARE   the image to use instead of ours (make's FIRMWARE=path), relative to the
#                      project folder or absolute
# The name is taken as it stands, never read by a shell: it must be a regular file (or a link to
# one). It comes back as an absolute path, so that no tool can take it for an option.
# $1: the script's name, for the messages.
image_for() {
  local who=$1
  if [ -z "${F746SIM_FIRMWARE:-}" ]; then
    elf=build/firmware/firmware.elf
    if [ ! -e "$elf" ]; then
      echo "$who: $elf is missing (make firmware)" >&2
      exit 1
    fi
    return
  fi
  elf=$F746SIM_FIRMWARE
  if [ ! -e "$elf" ]; then
    printf '%s: FIRMWARE=%q: no such file\n' "$who" "$elf" >&2
    exit 1
  fi
  if [ ! -f "$elf" ]; then
    printf '%s: FIRMWARE=%q: not a regular file\n' "$who" "$elf" >&2
    exit 1
  fi
  case "$elf" in
  /*) ;;
  *) elf=$PWD/$elf ;;
  esac
}
