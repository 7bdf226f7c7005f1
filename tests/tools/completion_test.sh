#!/usr/bin/env bash
# The shell completions of kosched as a shell runs them: bash with
# tools/completion/kosched.bash sourced, its function called with COMP_WORDS and
# COMP_CWORD as bash sets them; fish with kosched.fish sourced (complete -C);
# zsh with _kosched found by compinit, its function run with zsh's completion
# functions replaced by ones that print what they were given. Candidates come
# from the real kosched and a real store. Every command and option that --help
# lists must be completed.
# Arguments: the kosched binary, the source directory.
set -uo pipefail
kosched=$1
source_dir=$2
scripts=$source_dir/tools/completion
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kosched-completion-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export KOSCHED_REGISTRY=$tmp/registry.db
export KOSCHED_RUNTIME_DIR=$tmp/run
export PATH=$(dirname "$kosched"):$PATH
export LC_ALL=C.UTF-8
failed=0
fail() { echo "FAILED: $*"; failed=$((failed + 1)); }

# Before any store exists: names complete to nothing, and no store is made.
out=$(kosched __complete app show "")
[[ $out == words ]] || fail "app show without a store gave: $out"
[[ ! -e $KOSCHED_REGISTRY ]] || fail "completing made a store"

kosched app create Demo --app-name "Demo App" >/dev/null &&
    kosched app create "My App" >/dev/null &&
    kosched app create Other >/dev/null &&
    kosched event create Demo Backup --every 2h --display-name "Nightly backup" >/dev/null &&
    kosched event create Demo Beep --every 1d >/dev/null &&
    kosched menu create Demo Open --cmd "demo --open" >/dev/null || { echo "FAILED: making the store"; exit 1; }
touch "$tmp/file-one.reg" "$tmp/file-two.reg"
mkdir -p "$tmp/other" && touch "$tmp/other/elsewhere.reg"
# A second store, named with --registry.
KOSCHED_REGISTRY=$tmp/other/second.db kosched app create Second >/dev/null

# --- bash ---------------------------------------------------------------------------
# complete_bash EXPECTED WORD...: the last word is the one completed; EXPECTED is
# COMPREPLY sorted, joined with spaces.
# Words with "=" are split there as bash splits them (COMP_WORDBREAKS).
complete_bash() {
    local expected=$1 got word
    shift
    COMP_WORDS=()
    for word in "$@"; do
        if [[ $word == -*=* ]]; then
            COMP_WORDS+=("${word%%=*}" = "${word#*=}")
        else
            COMP_WORDS+=("$word")
        fi
    done
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _kosched
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
    [[ $got == "$expected" ]] || fail "bash: $* -> \"$got\", expected \"$expected\""
}
bash_table() {
    complete_bash "app edit event export host import menu refresh schedule" kosched ""
    complete_bash "edit event export" kosched e
    complete_bash "create delete list set show" kosched app ""
    complete_bash "Demo My\\ App Other" kosched app show ""
    complete_bash "My\\ App" kosched app delete M
    complete_bash "Backup Beep" kosched event show Demo ""
    complete_bash "Backup" kosched event set Demo Ba
    complete_bash "" kosched event show Demo Backup ""
    complete_bash "" kosched event show Nope ""
    complete_bash "Open" kosched menu show Demo ""
    complete_bash "Demo" kosched event run D
    complete_bash "Backup Beep" kosched event history Demo ""
    complete_bash "Second" kosched --registry "$tmp/other/second.db" app show ""
    complete_bash "Second" kosched app show --registry="$tmp/other/second.db" ""
    complete_bash "--event-type --every" kosched event create Demo E --ev
    complete_bash "--json" kosched event list --j
    complete_bash "--registry" kosched app list --reg
    complete_bash "--no-refresh" kosched import --no
    complete_bash "--dry-run" kosched import --dr
    complete_bash "--replace" kosched import --rep
    complete_bash "--format" kosched export --fo
    complete_bash "Demo My\\ App Other" kosched export --app ""
    complete_bash "Demo" kosched edit D
    complete_bash "Backup Beep" kosched export --app Demo --event ""
    complete_bash "--dry-run" kosched edit Demo --d
    complete_bash "--current-every" kosched event set Demo Backup --current-ev
    complete_bash "" kosched event create Demo E --every ""
    # Option values from the library's name tables.
    complete_bash "AsYouWork Interval Never PresetTime ShutDown Startup UpTime none" kosched event create Demo E --type ""
    complete_bash "Minutes" kosched event create Demo E --units M
    complete_bash "Minutes" kosched schedule next --units=M
    complete_bash "Private Public Security none" kosched event create Demo E --event-type ""
    complete_bash "Interval,PresetTime,AsYouWork Interval,PresetTime,Never Interval,PresetTime,ShutDown Interval,PresetTime,Startup Interval,PresetTime,UpTime" \
        kosched event create Demo E --allow "Interval,PresetTime,"
    complete_bash "Interval,AsYouWork Interval,Never Interval,PresetTime Interval,ShutDown Interval,Startup Interval,UpTime" \
        kosched event create Demo E --allow "Interval,"
    complete_bash "IdleTimeOnly PostInstall TriggerIfMissed all none" kosched event set Demo Backup --options ""
    complete_bash "TriggerIfMissed" kosched event set Demo Backup --current-options=Tr
    complete_bash "UpTime" kosched event set Demo Backup --current-type Up
    complete_bash "$tmp/file-one.reg $tmp/file-two.reg" kosched import "$tmp/file-"
    complete_bash "$tmp/file-one.reg" kosched export "$tmp/file-o"
    complete_bash "$tmp/other/elsewhere.reg" kosched --registry "$tmp/other/else"
    complete_bash "$tmp/other/elsewhere.reg" kosched --registry="$tmp/other/else"
    complete_bash "Second" kosched --registry="$tmp/other/second.db" app show S
    complete_bash "status" kosched host ""
    complete_bash "--no-tray --notify" kosched host --no
    complete_bash "--no-tray" kosched host --no-
    complete_bash "all" kosched host --notify a
    # Through the program as typed, when it is a path.
    (
        failed=0 PATH=/usr/bin:/bin
        complete_bash "Demo My\\ App Other" "$kosched" app show ""
        exit $failed
    ) || failed=$((failed + 1))
}
# On its own, and with the bash-completion package's functions, as most
# users have it.
(
    # shellcheck source=/dev/null
    source "$scripts/kosched.bash"
    failed=0
    bash_table
    exit $failed
) || failed=$((failed + 1))
if [[ -f /usr/share/bash-completion/bash_completion ]]; then
    (
        # shellcheck source=/dev/null
        source /usr/share/bash-completion/bash_completion
        # shellcheck source=/dev/null
        source "$scripts/kosched.bash"
        failed=0
        bash_table
        exit $failed
    ) || failed=$((failed + 1))
else
    echo "bash-completion is not installed: the completion runs without its functions only"
fi


# Every command and option that --help lists is completed: the whole tree,
# walked through the completions themselves.
check_command() {
    local -a path=("$@")
    local help words options subcommands name
    help=$(kosched "${path[@]}" --help) || { fail "kosched ${path[*]} --help"; return; }
    words=$(kosched __complete "${path[@]}" "" | tail -n +2 | cut -f1)
    options=$(kosched __complete "${path[@]}" - | tail -n +2 | cut -f1)
    # "  --name TEXT  help" and "  -h,--help  help" under "Options:"
    while read -r name; do
        grep -qxF -- "$name" <<<"$options" || fail "kosched ${path[*]}: option $name of --help not completed"
    done < <(sed -n '/^Options:/,/^$/p' <<<"$help" | grep -oE -- '--[A-Za-z0-9][A-Za-z0-9-]*' | sort -u)
    subcommands=$(sed -n '/^Subcommands:/,/^$/p' <<<"$help" | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p')
    for name in $subcommands; do
        grep -qxF -- "$name" <<<"$words" || fail "kosched ${path[*]}: command $name of --help not completed"
        check_command "${path[@]}" "$name"
    done
}
check_command
commands=$(kosched __complete "" | tail -n +2 | wc -l)
[[ $commands -ge 7 ]] || fail "only $commands commands completed"

# --- fish -----------------------------------------------------------------------------
if command -v fish >/dev/null; then
    fish_out=$(fish --no-config -c "source '$scripts/kosched.fish'
complete -C'kosched app '
echo ==
complete -C'kosched event show Demo B'
echo ==
complete -C'kosched import $tmp/file-t'
echo ==
complete -C'kosched event list --js'
echo ==
complete -C'kosched app show My\\ '
echo ==
complete -C'kosched event create Demo E --options TriggerIfMissed,I'" 2>&1)
    expected="create	register an application with the given fields and refresh the host
delete	delete an application with its events and menu items
list	list the registered applications
set	change the given fields of an application (\"\" clears one) and refresh the host
show	show one application in full
==
Backup	Nightly backup
Beep
==
$tmp/file-two.reg
==
--json	print JSON instead of a table
==
My App
==
TriggerIfMissed,IdleTimeOnly"
    [[ $fish_out == "$expected" ]] || fail "fish: got
$fish_out
expected
$expected"
else
    echo "fish is not installed: its completion is not run"
fi

# --- zsh ------------------------------------------------------------------------------
if command -v zsh >/dev/null; then
    # compinit finds _kosched in fpath and binds it to kosched.
    zsh -f -c "fpath=('$scripts' \$fpath); autoload -U compinit; compinit -u -d '$tmp/zcompdump'
[[ \$_comps[kosched] == _kosched ]]" || fail "zsh: compinit does not bind _kosched to kosched"
    zsh_out=$(zsh -f -c "_describe() { print -rl -- \"\${(@P)4}\" }
_files() { print -r -- files }
compdef() { : }
source '$scripts/_kosched'
words=(kosched event show Demo ''); CURRENT=5; PREFIX=''
_kosched
print -r -- '=='
words=(kosched app show M); CURRENT=4; PREFIX=M
_kosched
print -r -- '=='
words=(kosched import ''); CURRENT=3; PREFIX=''
_kosched
print -r -- '=='
words=(kosched --registry '$tmp/other/second.db' app sh); CURRENT=5; PREFIX=sh
_kosched
print -r -- '=='
words=(kosched event create Demo E --units ''); CURRENT=7; PREFIX=''
_kosched" 2>&1)
    expected="Backup:Nightly backup
Beep
==
My App
==
files
==
show:show one application in full
==
Seconds
Minutes
Hours
Days
Weeks
none"
    [[ $zsh_out == "$expected" ]] || fail "zsh: got
$zsh_out
expected
$expected"
else
    echo "zsh is not installed: its completion is not run"
fi

[[ $failed -eq 0 ]] || { echo "$failed completion checks failed"; exit 1; }
echo "completion test passed"
