/* kosched_registry.h - the registry store of KoSched's POSIX platform layer.
 *
 * libkosched.so keeps the registry tree in an SQLite database and exports these
 * functions under their Windows names, with their Windows semantics, so that a
 * host agent or tool written in C can read and write the same store. The only
 * root key is HKEY_LOCAL_MACHINE; any other root gives ERROR_INVALID_HANDLE.
 *
 * Store location: the file named by KOSCHED_REGISTRY (when set and not empty);
 * else the machine store, KS_MACHINE_REGISTRY (/var/lib/kosched/registry.db),
 * for root (effective user id 0) and the user's store for everyone else.
 * KOSCHED_SCOPE chooses instead: "system" the machine store, "user" the user's
 * store, whoever the caller is. The user's store is
 * $XDG_STATE_HOME/kosched/registry.db (when XDG_STATE_HOME is an absolute
 * path: a relative one is ignored, as the XDG base directories say); else
 * $HOME/.local/state/kosched/registry.db (HOME unset: the home directory of the
 * user's passwd entry). The location is looked up again at the start of every
 * transaction, so a process may switch stores between calls. Missing
 * directories are created with mode 0700 (exactly, whatever the umask);
 * existing ones are left alone. A new database file is created with mode 0600,
 * and SQLite gives its -wal and -shm files the same mode. The machine store's
 * directories are made 0755 and a new machine store 0644, so that every local
 * user can read it. Every process that names the same file sees the same
 * registry. For tests only, KOSCHED_TEST_MACHINE_STORE names another file as
 * the machine store.
 *
 * A store the caller cannot write (another user's store that is readable, like
 * the machine store for everyone but root) is opened read-only: every read
 * works, and every write (RegCreateKeyA of a key that exists too, as on
 * Windows) gives ERROR_ACCESS_DENIED with nothing changed; such a reader never
 * creates or changes a file beside the store. A store readable by group or
 * others keeps its -wal and -shm files when its last writer closes it, so that
 * such readers can open it.
 *
 * Rules shared by every call:
 *  - key and value names are case-insensitive and case-preserving: names are
 *    compared folded to upper case, ASCII letters only (bytes above 0x7F compare
 *    exactly); a key or value keeps the spelling it was created with;
 *  - in a path, a trailing backslash is ignored, empty components are skipped,
 *    a leading backslash gives ERROR_BAD_PATHNAME, NULL or "" names the key
 *    itself, ".." is an ordinary name; a key name over 255 characters gives
 *    ERROR_INVALID_PARAMETER; so does a value name over 16383 characters when a
 *    value is set; NULL and "" name the same (unnamed) value;
 *  - a handle whose key was deleted gives ERROR_KEY_DELETED, also after a key
 *    of the same path was made again, and in a store other than the one it was
 *    opened in; a closed or unknown handle gives ERROR_INVALID_HANDLE (garbage
 *    is looked up, never dereferenced); RegCloseKey(HKEY_LOCAL_MACHINE) is 0;
 *  - handles may be used and closed from any thread;
 *  - a required out pointer that is NULL, a non-NULL reserved pointer, or a data
 *    buffer without its size gives ERROR_INVALID_PARAMETER;
 *  - a store that cannot be opened gives ERROR_BADDB (not a database, corrupt,
 *    a database of another program, of a later layout or whose tables have
 *    another shape, an empty file: such a file is left exactly as it was), ERROR_ACCESS_DENIED (no permission, or a write to a
 *    store opened read-only) or ERROR_REGISTRY_IO_FAILED (other I/O errors, a
 *    path that is a directory, a lock not obtained within the busy timeout of
 *    10 seconds); out of memory gives ERROR_NOT_ENOUGH_MEMORY;
 *  - a key whose stored record of values does not decode (a damaged store)
 *    gives ERROR_BADDB to every read and write of its values (RegQueryValueExA,
 *    RegEnumValueA, RegSetValueExA, RegDeleteValueA), and nothing is written
 *    to it; the key itself can still be opened, enumerated and deleted. A
 *    KoSched call that meets such a record writes nothing at all (its whole
 *    transaction is undone) and fails with ERROR_BADDB; inside KsRegistryBegin
 *    the whole group then fails with it, as after a lost transaction.
 *
 * Transactions: each call outside a KoSched function (and outside
 * KsRegistryBegin) is its own transaction: committed when it succeeds, undone
 * when it fails. Inside a KoSched function the whole call is one transaction
 * (BEGIN IMMEDIATE), committed when it returns, whatever its status, or before
 * it sends a refresh or calls a callback. A commit that fails (a full disk, an
 * I/O error) undoes the transaction: the KoSched function returns the commit's
 * status (ERROR_REGISTRY_IO_FAILED, say) unless it fails with a status of its
 * own, and sends no refresh for the lost writes. A process that dies in the
 * middle of a transaction leaves the store as it was before it. The store runs in WAL
 * mode with synchronous=NORMAL: readers never wait for a writer, and a commit
 * survives the death of its process (only a power cut may lose the latest).
 * Each thread has its own connection, closed when the thread ends; a forked
 * child opens its own and never touches the parent's.
 *
 * Faults: caller memory (paths, names, data, sizes) is copied in before the
 * store is touched, and results are copied out after it is done, so a bad
 * pointer faults in the caller's own data, never inside SQLite or under a lock. */
#ifndef KOSCHED_REGISTRY_H
#define KOSCHED_REGISTRY_H

#include "kosched_types.h"
#ifdef KOSCHED_NO_WIN32_NAMES
#include "kosched_names_push.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KS_HKEY_LOCAL_MACHINE ((KS_HKEY)(KS_ULONG_PTR)((KS_LONG)0x80000002))

/* The machine store: written by root, read by every local user. */
#define KS_MACHINE_REGISTRY "/var/lib/kosched/registry.db"
#ifndef KOSCHED_NO_WIN32_NAMES
#define HKEY_LOCAL_MACHINE KS_HKEY_LOCAL_MACHINE
#endif

/* Opens parent\path: a new handle, also for NULL or "" (the key itself). The
 * out key is set to NULL first, so it is NULL on failure. */
KOSCHED_API LONG RegOpenKeyA(HKEY parent, LPCSTR path, PHKEY out);
/* Opens parent\path, creating it and every missing key on the way. */
KOSCHED_API LONG RegCreateKeyA(HKEY parent, LPCSTR path, PHKEY out);
KOSCHED_API LONG RegCloseKey(HKEY key);
/* Removes parent\path with every key and value below it, in one step.
 * ERROR_FILE_NOT_FOUND when absent; NULL or "" removes the key itself;
 * HKEY_LOCAL_MACHINE itself cannot be removed (ERROR_ACCESS_DENIED). */
KOSCHED_API LONG RegDeleteKeyA(HKEY parent, LPCSTR path);
/* With data NULL: the stored size in *cbData. With a short buffer:
 * ERROR_MORE_DATA, the needed size in *cbData and the type, the buffer left
 * untouched. type and (with data NULL) cbData may be NULL. The stored bytes come
 * back exactly, with nothing added (a REG_SZ stored without its zero comes back
 * without it). ERROR_FILE_NOT_FOUND when the value is absent. */
KOSCHED_API LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);
/* Creates or replaces the value; stores exactly cbData bytes of data and the
 * type as given (any number). A replaced value keeps its place in the order of
 * values and the spelling of its name. data may be NULL only with cbData 0;
 * reserved is ignored; more than 10^9 bytes give ERROR_NOT_ENOUGH_MEMORY. */
KOSCHED_API LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data, DWORD cbData);
/* ERROR_FILE_NOT_FOUND when the value is absent. */
KOSCHED_API LONG RegDeleteValueA(HKEY key, LPCSTR name);
/* The subkey at index, in case-insensitive order of names (the upper-case fold,
 * byte by byte: '_' sorts after the letters); ERROR_NO_MORE_ITEMS past the last;
 * ERROR_MORE_DATA, with the buffer untouched, when the name and its zero do not
 * fit in cchName. Each handle remembers the last index it answered: the next
 * index (or the same one again) is found from that name in one index seek, so
 * stepping index by one costs O(1) and enumerating n subkeys O(n); any other
 * index counts from the first subkey. When keys are added or removed while a
 * handle steps, it goes on from the last name it returned. */
KOSCHED_API LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD cchName);
/* The value at index, in the order the values were first created; name and
 * data as RegQueryValueExA (cchName in characters, excluding the zero on
 * return). A name that does not fit gives ERROR_MORE_DATA and writes nothing;
 * data that does not fit gives ERROR_MORE_DATA with the name, type and needed
 * size written. Stepping index by one costs O(1), as for RegEnumKeyA. */
KOSCHED_API LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type,
                               LPBYTE data, LPDWORD cbData);

/* Groups the calls that follow on this thread into one transaction, until
 * KsRegistryEnd commits (commit TRUE) or rolls back (FALSE) everything. Used by
 * tools that must write a whole file or nothing, or read, change and write
 * back without another writer in between. Returns a registry status: 1
 * (ERROR_INVALID_FUNCTION) for a KsRegistryBegin inside a group and for a
 * KsRegistryEnd without one. A failing call inside the group does not end it,
 * but when the store itself undid the transaction (an I/O error) every later
 * call of the group and KsRegistryEnd(TRUE) give that status.
 *
 * The group holds the store's write lock from KsRegistryBegin to KsRegistryEnd:
 * every other writer, in any process, waits for it (up to the busy timeout).
 * KoSched calls made inside a group commit nothing themselves, and their status
 * does not cover the commit: KsRegistryEnd(TRUE) returns it (a failed commit
 * gives its status, and nothing of the group is written).
 *
 * Refreshes: a KoSched call inside a group that would refresh the host (an
 * event set or delete, an application or menu item create or delete, or
 * KoSchedRefreshTessary itself, which then returns 0) sends nothing while the
 * group runs, since the host would find the store locked and its reload, or a
 * write of its own, would wait for the group. Instead KsRegistryEnd(TRUE),
 * once the group has committed and the lock is gone, sends one refresh for the
 * whole group, however many calls asked for one, and returns after the host
 * has answered it (its reply is not returned). A group rolled back
 * (KsRegistryEnd(FALSE)), undone by the store, or whose commit fails changed
 * nothing, and sends no refresh. */
KOSCHED_API LONG KsRegistryBegin(void);
KOSCHED_API LONG KsRegistryEnd(BOOL commit);

/* Copies the store's write-ahead log (the -wal file) into the database, for the
 * host agent: no call of the library checkpoints in the course of its commit
 * until the -wal file passes 64 MiB, so a host that calls this keeps every
 * caller's call free of that work. It first copies what it can without waiting
 * for anyone. When the log holds more than 16 MiB it then waits for the writer
 * of the moment and for readers of older states (short: every call is one
 * transaction), holding new writers meanwhile, and copies the rest. Once
 * everything is copied it starts the log over at the beginning of the file
 * itself, with a commit that changes nothing, so that the sync of a new log's
 * header falls to it and not to a caller's next commit. Call it after a reload and every
 * few seconds while the store changes; a call with nothing to copy costs
 * little. Returns 0 when done; ERROR_REGISTRY_IO_FAILED when the store stayed
 * busy for the busy timeout (10 seconds: try again later); ERROR_ACCESS_DENIED
 * on a store opened read-only; 1 (ERROR_INVALID_FUNCTION) inside
 * KsRegistryBegin or inside a KoSched call. See docs/store.md, "The -wal
 * file". */
KOSCHED_API LONG KsRegistryCheckpoint(void);

/* The path of the store file that calls on this thread use now (the one of the
 * open transaction, if any). Valid until the next call on this thread; NULL when
 * no location can be formed. */
KOSCHED_API LPCSTR KsRegistryPath(void);

#ifdef __cplusplus
}
#endif

#ifdef KOSCHED_NO_WIN32_NAMES
#include "kosched_names_pop.h"
#endif

#endif /* KOSCHED_REGISTRY_H */
