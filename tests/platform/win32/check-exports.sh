#!/usr/bin/env bash
# check-exports.sh OBJDUMP KoSched.dll - reads the export and import tables of
# the built DLL and compares them with what callers of KoSched.dll rely on: the
# 18 functions by undecorated name with ordinals 1 to 18 in alphabetical order
# and nothing else, imports from KERNEL32, ADVAPI32, USER32 and the C runtime
# only, and of ADVAPI32 no registry function but the eight the library reads
# and writes through. Any difference fails.
set -euo pipefail
objdump=$1
dll=$2

expected_exports="1 KoSchedCreateApp
2 KoSchedCreateMenu
3 KoSchedDeleteApp
4 KoSchedDeleteEvent
5 KoSchedDeleteMenu
6 KoSchedEnumApps
7 KoSchedEnumEvents
8 KoSchedFreeAppParams
9 KoSchedFreeEvent
10 KoSchedFreeMenuParams
11 KoSchedGetAppParams
12 KoSchedGetEvent
13 KoSchedGetMenuParams
14 KoSchedRefreshTessary
15 KoSchedScheduleEvent
16 KoSchedSetAppParams
17 KoSchedSetEvent
18 KoSchedSetMenuParams"
expected_imports="ADVAPI32.DLL
KERNEL32.DLL
MSVCRT.DLL
USER32.DLL"

dump=$("$objdump" -p "$dll")

# The export directory: the DLL's own name, the ordinal base and the counts.
name=$(sed -n 's/^Name[[:space:]]\+[0-9a-f]\+[[:space:]]\+//p' <<<"$dump")
base=$(sed -n 's/^Ordinal Base[[:space:]]\+//p' <<<"$dump")
functions=$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]\+\([0-9a-f]\+\)$/\1/p' <<<"$dump" | head -1)
names=$(sed -n 's/^[[:space:]]*\[Name Pointer\/Ordinal\] Table[[:space:]]\+\([0-9a-f]\+\)$/\1/p' <<<"$dump")

# "[Ordinal/Name Pointer] Table" lists "[index] name" with ordinal = base + index.
exports=$(awk -v base="$base" '
    /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
    on && /^[[:space:]]*$/ { on = 0 }
    on && match($0, /\[ *[0-9]+\]/) {
        index_ = substr($0, RSTART + 1, RLENGTH - 2) + 0
        rest = substr($0, RSTART + RLENGTH); gsub(/^[[:space:]]+|[[:space:]]+$/, "", rest)
        print index_ + base, rest
    }' <<<"$dump")
# Every ordinal in the address table, whether or not it has a name.
ordinals=$(awk '
    /^Export Address Table -- Ordinal Base/ { on = 1; next }
    on && /^[[:space:]]*$/ { on = 0 }
    on && /\+base\[/ { n++ }
    END { print n + 0 }' <<<"$dump")
imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$dump" | tr '[:lower:]' '[:upper:]' | sort)
# The functions imported from ADVAPI32: the lines "vma hint name" below its
# "DLL Name:" line, up to the blank line that ends its table.
advapi=$(awk '
    /^[[:space:]]*DLL Name:/ { on = toupper($3) == "ADVAPI32.DLL"; next }
    on && /^[[:space:]]*$/ { on = 0 }
    on && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ && NF >= 3 { print $3 }' <<<"$dump" | sort)
allowed_advapi="RegCloseKey
RegCreateKeyA
RegDeleteKeyA
RegDeleteValueA
RegEnumKeyA
RegOpenKeyA
RegQueryValueExA
RegSetValueExA"
unexpected=$(comm -23 <(echo "$advapi") <(echo "$allowed_advapi"))

status=0
compare() {
    local what=$1 expected=$2 actual=$3
    if [[ "$expected" == "$actual" ]]; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        diff <(echo "$expected") <(echo "$actual") | sed 's/^/    /' || true
        status=1
    fi
}
compare "DLL name" "KoSched.dll" "$name"
compare "ordinal base" "1" "$base"
compare "export address table entries" "00000012" "$functions"
compare "name pointer table entries" "00000012" "$names"
compare "ordinals in the address table" "18" "$ordinals"
compare "exports (ordinal name)" "$expected_exports" "$exports"
compare "imported DLLs" "$expected_imports" "$imports"
if [[ -z $advapi ]]; then
    echo "FAILED: no function imported from ADVAPI32 found"
    status=1
elif [[ -n $unexpected ]]; then
    echo "FAILED: ADVAPI32 functions beyond the library's registry calls:"
    sed 's/^/    /' <<<"$unexpected"
    status=1
else
    echo "ok: ADVAPI32 imports ($(tr '\n' ' ' <<<"$advapi"| sed 's/ $//'))"
fi
# No export forwards elsewhere.
if grep -q "Forwarder RVA" <<<"$dump"; then
    echo "FAILED: forwarded exports"
    status=1
fi
exit $status
