# fish completion for kosched: the candidates and their descriptions come from
# kosched itself (kosched __complete WORDS...), which knows its commands and
# options and reads the names of applications, events and menu items from the
# store.

function __kosched_complete
    set -l tokens (commandline -opc)
    # The word as typed, without its quotes and backslashes.
    set -l current (commandline -ct | string unescape)
    set -l program $tokens[1]
    set -e tokens[1]
    set -l lines ($program __complete $tokens $current 2>/dev/null)
    or return
    if test "$lines[1]" = files
        __fish_complete_path $current
        return
    end
    set -e lines[1]
    printf '%s\n' $lines
end

complete -c kosched -f -a '(__kosched_complete)'
