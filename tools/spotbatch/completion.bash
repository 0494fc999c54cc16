# bash completion for spotbatch: its options, files after the options that
# take a file, folders after --draw, and inputs (files and folders) elsewhere.

_spotbatch() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # bash splits "--draw=out" at "=" into "--draw" "=" "out": the value is
    # completed as the option's own.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    local IFS=$'\n'
    COMPREPLY=()

    case $prev in
        -m | --model | -o | --output | --list)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --draw)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        -t | --threshold | -n | --overlap | -j | --threads | --jobs | --every | --max-side | --reconnect | --stream-timeout)
            return  # a number: nothing to offer
            ;;
        --format)
            COMPREPLY=($(compgen -W 'jsonl
csv' -- "$cur"))
            return
            ;;
    esac

    # "--opt=value" as one word, where "=" does not break words.
    if [[ $cur == --*=* ]]; then
        local option=${cur%%=*} value=${cur#*=}
        compopt -o filenames 2>/dev/null
        case $option in
            --model | --output | --list) COMPREPLY=($(compgen -f -- "$value")) ;;
            --draw) COMPREPLY=($(compgen -d -- "$value")) ;;
        esac
        return
    fi

    if [[ $cur == -* ]]; then
        local options='-m
--model
-t
--threshold
-n
--overlap
-j
--threads
--jobs
-o
--output
--format
--clip
-r
--recursive
--every
--max-side
--draw
--force
--resume
--list
--realtime
--reconnect
--stream-timeout
-h
--help
--version'
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _spotbatch spotbatch
