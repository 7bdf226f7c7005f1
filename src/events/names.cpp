/* names.cpp - the words under which the enumerations of an event are stored. */
#include "events.h"

const LPCSTR EventTypeNames[] = {"", "Public", "Private", "Security", NULL};

const LPCSTR ScheduleTypeNames[] = {"",        "Interval", "UpTime",    "PresetTime",
                                    "Startup", "ShutDown", "AsYouWork", "Never",
                                    NULL};

const LPCSTR ScheduleUnitNames[] = {"", "Seconds", "Minutes", "Hours", "Days", "Weeks", NULL};

/* Whole words, case ignored, first match wins: a stored word with a blank or a
 * prefix of an entry matches nothing and reads as 0, like an absent one. */
DWORD LookupName(LPCSTR word, const LPCSTR *table)
{
    DWORD index;
    for (index = 0; table[index] != NULL; index++) {
        if (lstrcmpiA(word, table[index]) == 0)
            return index;
    }
    return 0;
}

DWORD ReadNameValue(Frame *frame, HKEY key, LPCSTR valueName, const LPCSTR *table)
{
    LPSTR word = NULL;
    DWORD index;

    if (ReadRegValue(frame, key, valueName, REG_SZ, &word) != ERROR_SUCCESS)
        return 0;
    /* The block is the frame's again while the word is compared, so that a fault
     * in the comparison cannot leak it. */
    FrameAdopt(frame, word);
    index = LookupName(word, table);
    FrameFree(frame, word);
    return index;
}
