# bash completion for quorlane: commands, their options, and pool names from the pool
# directory (--dir DIR on the command line, else $HOME/.quorlane/pools).

_quorlane_pools() {
  local dir=$1 f
  [ -d "$dir" ] || return 0
  for f in "$dir"/*.quorlane; do
    [ -f "$f" ] || continue
    f=${f##*/}
    printf '%s\n' "${f%.quorlane}"
  done
}

_quorlane() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null 2>&1; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  local commands="create info list append get follow doctor export import rm relay consumer serve"
  local dir="" command="" action="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --dir) dir=${words[i + 1]}; ((i++)) ;;
      --dir=*) dir=${words[i]#--dir=} ;;
      -*) ;;
      *)
        if [ -z "$command" ]; then
          command=${words[i]}
        elif [ "$command" = consumer ] && [ -z "$action" ]; then
          action=${words[i]}
        fi
        ;;
    esac
  done
  dir=${dir:-${HOME:-}/.quorlane/pools}
  dir=${dir/#\~/$HOME}

  case $prev in
    --dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --size) COMPREPLY=($(compgen -W "64K 1M 16M 256M 1G" -- "$cur")); return ;;
    --mode) COMPREPLY=($(compgen -W "0600 0640 0660" -- "$cur")); return ;;
    --group) COMPREPLY=($(compgen -g -- "$cur")); return ;;
    --since-time | --until-time) COMPREPLY=($(compgen -W "now -10m -1h -1d" -- "$cur")); return ;;
    --since | --max | --timeout | --last | --tag | --no-tag | --where) return ;;
    --to | --from | --stream | --subject | --source | --replicas | --invalid-to) return ;;
    --start) COMPREPLY=($(compgen -W "oldest new" -- "$cur")); return ;;
    --ack-wait) COMPREPLY=($(compgen -W "30s 5m 1h" -- "$cur")); return ;;
    --max-deliver | --max-pending | --consumer) return ;;
    --listen) COMPREPLY=($(compgen -W "127.0.0.1:8476 [::1]:8476" -- "$cur")); return ;;
    --cors) return ;;
    --token-file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --pool) COMPREPLY=($(compgen -W "$(_quorlane_pools "$dir")" -- "$cur")); return ;;
  esac

  local options
  case $command in
    "") options="--dir --help --version" ;;
    create) options="--size --mode --group --help" ;;
    info | list | doctor) options="--json --help" ;;
    append) options="--tag --flush --quiet --help" ;;
    get) options="--last --where --lite3 --data --pretty --help" ;;
    follow)
      if [[ " ${words[*]} " == *" --consumer "* ]]; then
        # The consumer keeps the position; the filters still apply (what they leave out is acknowledged).
        options="--max --timeout --strict --tag --any-tag --all-tags --no-tag --where --data --pretty --help"
      else
        options="--consumer --since --last --since-time --until-time --max --timeout --new --strict --tag --any-tag --all-tags --no-tag --where --data --pretty --help"
      fi
      ;;
    export) options="--since --since-time --until-time --tag --any-tag --all-tags --no-tag --where --data --pretty --help" ;;
    import) options="--help" ;;
    rm) options="--force --help" ;;
    relay) options="--to --from --stream --subject --source --replicas --once --strict --invalid-to --help" ;;
    consumer)
      case $action in
        add) options="--start --ack-wait --max-deliver --max-pending --no-ack --help" ;;
        ls | info) options="--json --help" ;;
        *) options="--help" ;;
      esac
      ;;
    serve) options="--listen --pool --allow-append --token-file --cors --verbose --help" ;;
    *) options="--help" ;;
  esac
  options="$options --dir"

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif [ -z "$command" ]; then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
  elif [[ $cur == */* ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  else
    case $command in
      list | serve) ;;
      create) ;;  # a new name
      consumer)
        # add, ls, info or rm; then the pool; then a consumer's name.
        local positionals=0
        for ((i = 2; i < cword; i++)); do [[ ${words[i]} != -* ]] && ((positionals++)); done
        if [ -z "$action" ]; then
          COMPREPLY=($(compgen -W "add ls info rm" -- "$cur"))
        elif ((positionals == 1)); then
          COMPREPLY=($(compgen -W "$(_quorlane_pools "$dir")" -- "$cur"))
        fi
        ;;
      import)
        # The pool, then a file of exported lines.
        local positionals=0
        for ((i = 2; i < cword; i++)); do [[ ${words[i]} != -* ]] && ((positionals++)); done
        if ((positionals == 0)); then
          COMPREPLY=($(compgen -W "$(_quorlane_pools "$dir")" -- "$cur"))
        else
          COMPREPLY=($(compgen -f -- "$cur"))
        fi
        ;;
      *) COMPREPLY=($(compgen -W "$(_quorlane_pools "$dir")" -- "$cur")) ;;
    esac
  fi
}

complete -F _quorlane quorlane
