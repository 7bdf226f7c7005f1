#!/usr/bin/env bash
# The manual pages that the build writes (kosched __man): one for kosched and
# one for each group of commands; each renders without a warning of groff or
# man, has a NAME line that lexgrog (whatis) reads, and holds every command and
# option that the --help of its commands lists, and the sections written by
# hand.
# The pages of the library's functions (kosched __man3): one for each function
# KoSched.h declares, from its comments, each as clean as the others.
# Arguments: the kosched binary, the directory of the pages, the directory of
# the function pages, the public header.
set -uo pipefail
kosched=$1
dir=$2
man3=$3
header=$4
export LC_ALL=C.UTF-8
failed=0
fail() { echo "FAILED: $*"; failed=$((failed + 1)); }

# The groups: the commands of kosched that have commands of their own.
pages=(kosched)
groups=()
for name in $("$kosched" __complete "" | tail -n +2 | cut -f1); do
    if [[ $("$kosched" __complete "$name" "" | wc -l) -gt 1 ]]; then
        groups+=("$name")
        pages+=("kosched-$name")
    fi
done
for group in app event menu host; do
    [[ " ${groups[*]} " == *" $group "* ]] || fail "no group $group among ${groups[*]}"
done
found=$(cd "$dir" && ls)
[[ $found == "$(printf '%s.1\n' "${pages[@]}" | sort)" ]] || fail "pages in $dir: $found"

for page in "${pages[@]}"; do
    file=$dir/$page.1
    [[ -s $file ]] || { fail "no $file"; continue; }
    warnings=$(groff -ww -z -man "$file" 2>&1)
    [[ -z $warnings ]] || fail "groff -ww on $page.1: $warnings"
    if command -v man >/dev/null; then
        warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
        [[ -z $warnings ]] || fail "man --warnings on $page.1: $warnings"
    fi
    if command -v lexgrog >/dev/null; then
        lexgrog "$file" | grep -qF "\"$page - " || fail "lexgrog on $page.1: $(lexgrog "$file")"
    fi
    for section in NAME SYNOPSIS DESCRIPTION COMMANDS '"EXIT STATUS"' ENVIRONMENT FILES '"SEE ALSO"'; do
        grep -qx "\\.SH $section" "$file" || fail "$page.1 has no section $section"
    done
    for variable in KOSCHED_REGISTRY XDG_STATE_HOME KOSCHED_RUNTIME_DIR XDG_RUNTIME_DIR NO_COLOR; do
        grep -qx "\\.B $variable" "$file" || fail "$page.1 does not describe $variable"
    done
    for other in "${pages[@]}"; do
        [[ $other == "$page" ]] || grep -qx "\\.BR ${other//-/\\\\-} (1),\\?" "$file" ||
            fail "$page.1 does not name $other(1) under SEE ALSO"
    done
done

# Every command of a page, with every option of its --help.
check_command() {
    local file=$1 help name
    shift
    help=$("$kosched" "$@" --help) || { fail "kosched $* --help"; return; }
    local words="kosched $*"
    grep -qxF ".SS ${words//-/\\-}" "$file" || fail "$(basename "$file"): no section for kosched $*"
    while read -r name; do
        [[ $name == --help ]] && continue
        grep -qF -- "\\fB${name//-/\\-}\\fR" "$file" || fail "$(basename "$file"): kosched $*: no option $name"
    done < <(sed -n '/^Options:/,/^$/p' <<<"$help" | grep -oE -- '--[A-Za-z0-9][A-Za-z0-9-]*' | sort -u)
    for name in $(sed -n '/^Subcommands:/,/^$/p' <<<"$help" | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p'); do
        check_command "$file" "$@" "$name"
    done
}
for group in "${groups[@]}"; do
    for command in $("$kosched" __complete "$group" "" | tail -n +2 | cut -f1); do
        check_command "$dir/kosched-$group.1" "$group" "$command"
    done
done
for command in $("$kosched" __complete "" | tail -n +2 | cut -f1); do
    [[ " ${groups[*]} " == *" $command "* ]] || check_command "$dir/kosched.1" "$command"
done
# kosched's own options, and those of kosched host.
grep -qF '\fB\-\-registry\fR' "$dir/kosched.1" || fail "kosched.1 has no --registry"
grep -qF '\fB\-\-version\fR' "$dir/kosched.1" || fail "kosched.1 has no --version"
grep -qF '\fB\-\-no\-tray\fR' "$dir/kosched-host.1" || fail "kosched-host.1 has no --no-tray"
# The agent's page: when each schedule type fires, its signals, its files.
host=$dir/kosched-host.1
for section in '"WHEN EVENTS FIRE"' SIGNALS LOG '"FILES OF THE AGENT"'; do
    grep -qx "\\.SH $section" "$host" || fail "kosched-host.1 has no section $section"
done
for name in $("$kosched" __complete event create --type "" | tail -n +2 | cut -f1); do
    [[ $name == none || $name =~ ^[0-9]+$ ]] && continue
    grep -qE "^\\.BR? $name( |$)" "$host" || fail "kosched-host.1 does not say when $name fires"
done
for word in SIGTERM SIGHUP host.lock host\\-control .history.db; do
    grep -qF "$word" "$host" || fail "kosched-host.1 does not name $word"
done
# NO_COLOR as docs/cli.md has it: a value that is not empty turns colour off.
grep -qF "When set to a value that is not empty, kosched writes no colours" "$dir/kosched.1" ||
    fail "kosched.1 does not say that an empty NO_COLOR leaves colours on"

# Section 3: a page for each of the header's functions, and no other.
functions=$(sed -n 's/^KOSCHED_API .* WINAPI \([A-Za-z]*\)(.*/\1/p' "$header" | sort)
[[ $(wc -l <<<"$functions") -eq 18 ]] || fail "KoSched.h declares $(wc -l <<<"$functions") functions, not 18"
[[ $(cd "$man3" && ls) == "$(sed 's/$/.3/' <<<"$functions")" ]] || fail "pages in $man3: $(cd "$man3" && ls)"
for name in $functions; do
    file=$man3/$name.3
    [[ -s $file ]] || { fail "no $file"; continue; }
    warnings=$(groff -ww -z -man "$file" 2>&1)
    [[ -z $warnings ]] || fail "groff -ww on $name.3: $warnings"
    if command -v man >/dev/null; then
        warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
        [[ -z $warnings ]] || fail "man --warnings on $name.3: $warnings"
        # The declaration as the header has it, and the comment above it.
        declaration=$(grep -E "^KOSCHED_API .* WINAPI $name\(" "$header" | sed 's/^KOSCHED_API //')
        rendered=$(MANWIDTH=200 man -l "$file" 2>/dev/null | tr -s ' ')
        grep -qF -- "$(tr -s ' ' <<<"$declaration")" <<<"$rendered" || fail "$name.3 does not show $declaration"
        grep -qF "#include <KoSched.h>" <<<"$rendered" || fail "$name.3 has no #include"
    fi
    if command -v lexgrog >/dev/null; then
        lexgrog "$file" | grep -qF "\"$name - " || fail "lexgrog on $name.3: $(lexgrog "$file")"
    fi
    for section in NAME SYNOPSIS DESCRIPTION CONVENTIONS '"SEE ALSO"'; do
        grep -qx "\\.SH $section" "$file" || fail "$name.3 has no section $section"
    done
done
# The description is the header's comment above the declaration.
grep -qF "Every other schedule type gives an all-zero NextFireTime." "$man3/KoSchedGetEvent.3" ||
    fail "KoSchedGetEvent.3 does not carry the header's comment"
grep -qx '.BR KoSchedSetEvent (3),' "$man3/KoSchedGetEvent.3" || fail "KoSchedGetEvent.3 does not name KoSchedSetEvent(3)"
# A function without a comment is refused, so that no page is empty.
tmp=$(mktemp -d)
printf '/* a header */\n\nKOSCHED_API DWORD WINAPI KoSchedBare(void);\n' >"$tmp/bare.h"
if "$kosched" __man3 "$tmp/bare.h" "$tmp" 2>"$tmp/err"; then fail "__man3 wrote a page for a function without comment"; fi
grep -qF "KoSchedBare has no comment" "$tmp/err" || fail "__man3 on a bare function: $(cat "$tmp/err")"
rm -rf "$tmp"

[[ $failed -eq 0 ]] || { echo "$failed manual page checks failed"; exit 1; }
echo "manual pages: ${pages[*]} and $(wc -w <<<"$functions") of section 3: checked"
