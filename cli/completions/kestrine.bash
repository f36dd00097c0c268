# bash completion for kestrine (the desktop program): options, GIF files and folders.

_kestrine() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local IFS=$'\n' i
  # "--loop=3" reaches us as "--loop", "=", "3".
  if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    cur=
  fi
  local options=1
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && options=0
  done
  if ((options)); then
    case $prev in
      --loop)
        COMPREPLY=($(compgen -W $'forever\n0\n1\n2\n3' -- "$cur"))
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W $'--faithful\n--pingpong\n--loop\n-V\n-v\n--version\n-h\n--help\n--' -- "$cur"))
      return
    fi
  fi
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -X '!*.[gG][iI][fF]' -- "$cur") $(compgen -d -- "$cur"))
}
complete -F _kestrine kestrine
