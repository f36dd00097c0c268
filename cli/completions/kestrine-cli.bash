# bash completion for kestrine-cli: options, GIF, APNG and WebP files and folders (a folder is an input too),
# folders after -o.

_kestrine_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local IFS=$'\n' i
  # "--output=DIR" reaches us as "--output", "=", "DIR".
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
      -o | --output)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
        return
        ;;
      --loop)
        COMPREPLY=($(compgen -W $'forever\nonce\n0\n1\n2\n3' -- "$cur"))
        return
        ;;
      --to)
        COMPREPLY=($(compgen -W $'gif\nwebp\npng' -- "$cur"))
        return
        ;;
      --memory | --max-pixels | --speed)
        return
        ;;
      -j | --jobs)
        COMPREPLY=($(compgen -W "$(seq 1 "$(nproc 2>/dev/null || echo 4)")" -- "$cur"))
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W $'-o\n--output\n-j\n--jobs\n-r\n--recursive\n-n\n--no-clobber\n-q\n--quiet\n--summary\n--faithful\n--classic\n--to\n--speed\n--pingpong\n--loop\n--memory\n--max-pixels\n-V\n--version\n-h\n--help\n--' -- "$cur"))
      return
    fi
  fi
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -X '!*.[gG][iI][fF]' -- "$cur") $(compgen -f -X '!*.[wW][eE][bB][pP]' -- "$cur")
    $(compgen -f -X '!*.[pP][nN][gG]' -- "$cur") $(compgen -f -X '!*.[aA][pP][nN][gG]' -- "$cur")
    $(compgen -d -- "$cur"))
}
complete -F _kestrine_cli kestrine-cli
