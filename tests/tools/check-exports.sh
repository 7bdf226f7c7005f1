#!/usr/bin/env bash
# check-exports.sh LIBRARY LIST NODE INCLUDEDIR - reads the dynamic symbol
# table of the built libkosched.so and compares it with what programs linked
# against it rely on: exactly the functions of LIST (cmake/libkosched.exports),
# each defined in the version node NODE (KOSCHED_2), nothing else (no std::
# template, no data); the same names as the KOSCHED_API declarations of the
# public headers in INCLUDEDIR; the soname libkosched.so.<major>; and no
# dynamic relocation against a function the library defines, so that its own
# calls bind inside it. Every difference is named.
set -euo pipefail
lib=$1
list=$2
node=$3
includedir=$4
major=${node##*_}

status=0
fail() {
    echo "FAILED: $1"
    shift
    printf '    %s\n' "$@"
    status=1
}
# Names in the first list and not in the second (both sorted).
only_in() { comm -23 <(echo "$1") <(echo "$2") | sed '/^$/d'; }

expected=$(grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$list" | sort -u)
declared=$(cat "$includedir"/*.h | grep -v "^#" | grep -o 'KOSCHED_API[^(;]*(' |
    sed -E 's/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\($/\1/' | sort -u)

# "ADDRESS TYPE NAME@@VERSION" for every defined dynamic symbol; the version
# node itself appears as an absolute symbol of its own name.
table=$(nm -D --defined-only --with-symbol-versions "$lib" | awk -v node="$node" '
    $2 == "A" && $3 == node { next }
    { print $2, $3 }')
exported=$(awk '{ sub(/@.*/, "", $2); print $2 }' <<<"$table" | sort -u)

missing=$(only_in "$expected" "$exported")
extra=$(only_in "$exported" "$expected")
[[ -z $missing ]] || fail "in $(basename "$list") but not exported by $(basename "$lib"):" $missing
[[ -z $extra ]] || fail "exported by $(basename "$lib") but not in $(basename "$list"):" $extra
[[ -n $missing || -n $extra ]] || echo "ok: the exports are the $(wc -l <<<"$expected") names of $(basename "$list")"

undeclared=$(only_in "$expected" "$declared")
unlisted=$(only_in "$declared" "$expected")
[[ -z $undeclared ]] || fail "in $(basename "$list") but declared KOSCHED_API in no header of $includedir:" $undeclared
[[ -z $unlisted ]] || fail "declared KOSCHED_API in $includedir but not in $(basename "$list") (add them):" $unlisted
[[ -n $undeclared || -n $unlisted ]] || echo "ok: the list is the KOSCHED_API declarations of the headers"

unversioned=$(awk -v node="$node" '$2 !~ ("@@" node "$") { print $2 }' <<<"$table")
[[ -z $unversioned ]] || fail "exported outside the version node $node:" $unversioned
notcode=$(awk '$1 != "T" { print $1, $2 }' <<<"$table")
[[ -z $notcode ]] || fail "exported symbols that are not functions of the library's code:" "$notcode"
[[ -n $unversioned || -n $notcode ]] || echo "ok: every export is a function in $node"

soname=$(readelf -dW "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [[ $soname == "libkosched.so.$major" ]]; then
    echo "ok: soname $soname"
else
    fail "soname:" "expected libkosched.so.$major, found '$soname'"
fi

# A PLT or GOT slot for one of its own functions would let another definition
# of that name take the library's own calls.
relocated=$(readelf -rW "$lib" | awk 'NF >= 5 && $3 ~ /^R_/ { print $5 }' | sed 's/@.*//' | sort -u)
bound_outside=$(comm -12 <(echo "$relocated") <(echo "$exported") | sed '/^$/d')
if [[ -z $bound_outside ]]; then
    echo "ok: the library's calls to its exported functions bind inside it"
else
    fail "dynamic relocations against the library's own functions (calls that another definition could take):" $bound_outside
fi
exit $status
