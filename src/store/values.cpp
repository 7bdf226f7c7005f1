/* values.cpp - the value codec: record fields to and from registry values.
 * Strings are REG_SZ stored with their zero; numbers REG_DWORD of 4 bytes. */
#include "store.h"

/* A NULL datum or an empty string deletes the value (an absent value is no
 * failure); anything else creates or replaces it, whatever type it had. */
LONG WriteRegValue(HKEY key, LPCSTR name, DWORD type, const void *data)
{
    DWORD size;

    if (data == NULL) {
        RegDeleteValueA(key, name);
        return ERROR_SUCCESS;
    }
    if (type == REG_SZ) {
        int length = lstrlenA((LPCSTR)data);
        if (length == 0) {
            RegDeleteValueA(key, name);
            return ERROR_SUCCESS;
        }
        size = (DWORD)length + 1;
    } else {
        size = sizeof(DWORD);
    }
    return RegSetValueExA(key, name, 0, type, (const BYTE *)data, size);
}

/* Strings: the size is asked first, then the value is read into a block of that
 * size plus one zeroed byte, so that data stored without its terminating zero
 * (by another program, or under another type) still comes back terminated. The
 * block is held by the frame until it is handed to the field. */
static LONG ReadString(Frame *frame, HKEY key, LPCSTR name, LPSTR *field)
{
    DWORD size = 0;
    LPSTR block;
    LONG status;

    status = RegQueryValueExA(key, name, NULL, NULL, NULL, &size);
    if (status != ERROR_SUCCESS)
        return status;
    block = (LPSTR)FrameAlloc(frame, (SIZE_T)size + 1);
    if (block == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    status = RegQueryValueExA(key, name, NULL, NULL, (LPBYTE)block, &size);
    if (status != ERROR_SUCCESS) {
        FrameFree(frame, block);
        return status;
    }
    *field = block;
    FrameHandOver(frame, block);
    return ERROR_SUCCESS;
}

/* Numbers: the stored bytes, at most 4, land in the field over what it held (so
 * a 2-byte value changes only the field's first two bytes); a longer value gives
 * ERROR_MORE_DATA and leaves the field as it was. The read goes through a copy of
 * the field, since a registry may leave a short buffer half written. */
static LONG ReadNumber(HKEY key, LPCSTR name, DWORD *field)
{
    DWORD size = sizeof(DWORD);
    DWORD number = *field;
    LONG status = RegQueryValueExA(key, name, NULL, NULL, (LPBYTE)&number, &size);
    if (status == ERROR_SUCCESS)
        *field = number;
    return status;
}

LONG ReadRegValue(Frame *frame, HKEY key, LPCSTR name, DWORD type, void *field)
{
    if (type == REG_SZ)
        return ReadString(frame, key, name, (LPSTR *)field);
    return ReadNumber(key, name, (DWORD *)field);
}

/* The exchange makes two releases of one field free its block once. */
void ReleaseField(DWORD type, LPSTR *field)
{
    LPSTR old;
    (void)type;
    old = (LPSTR)InterlockedExchangePointer((void *volatile *)field, NULL);
    if (old != NULL)
        LocalFree(old);
}
