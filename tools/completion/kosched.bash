# bash completion for kosched: the candidates come from kosched itself
# (kosched __complete WORDS...), which knows its commands and options and reads
# the names of applications, events and menu items from the store.

_kosched()
{
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
    fi
    local program=${words[0]}
    [[ $program == */* && -x $program ]] || program=kosched
    local -a lines
    local line
    mapfile -t lines < <("$program" __complete "${words[@]:1:cword-1}" "$cur" 2>/dev/null)
    COMPREPLY=()
    if [[ ${lines[0]} == files ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
    fi
    for line in "${lines[@]:1}"; do
        line=${line%%$'\t'*}
        [[ -n $line ]] || continue
        if [[ $line == *[^A-Za-z0-9_.,:+@%=/-]* ]]; then
            printf -v line '%q' "$line"
        fi
        COMPREPLY+=("$line")
    done
    return 0
}
complete -F _kosched kosched
