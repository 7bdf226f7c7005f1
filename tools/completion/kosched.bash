# bash completion for kosched: the candidates come from kosched itself
# (kosched __complete WORDS...), which knows its commands and options and reads
# the names of applications, events and menu items from the store.

_kosched()
{
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        # bash splits "--registry=PATH" into "--registry", "=" and "PATH":
        # joined again, as kosched reads it.
        local i word glue=0
        words=()
        for ((i = 0; i <= COMP_CWORD; i++)); do
            word=${COMP_WORDS[i]}
            if [[ $word == = && ${#words[@]} -gt 0 && ${words[-1]} == -* && ${words[-1]} != *=* ]]; then
                words[-1]+="="
                glue=1
            elif ((glue)); then
                words[-1]+=$word
                glue=0
            else
                words+=("$word")
            fi
        done
        cword=$((${#words[@]} - 1))
        cur=${words[cword]}
    fi
    local program=${words[0]}
    [[ $program == */* && -x $program ]] || program=kosched
    local -a lines
    local line
    mapfile -t lines < <("$program" __complete "${words[@]:1:cword-1}" "$cur" 2>/dev/null)
    COMPREPLY=()
    # After "--option=", bash replaces only what follows the "=".
    local value=$cur
    [[ $cur == -*=* ]] && value=${cur#*=}
    if [[ ${lines[0]} == files ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$value")
        return 0
    fi
    for line in "${lines[@]:1}"; do
        line=${line%%$'\t'*}
        [[ $cur == -*=* ]] && line=${line#"${cur%%=*}="}
        [[ -n $line ]] || continue
        if [[ $line == *[^A-Za-z0-9_.,:+@%=/-]* ]]; then
            printf -v line '%q' "$line"
        fi
        COMPREPLY+=("$line")
    done
    return 0
}
complete -F _kosched kosched
