/* schema.h - the layout of the store file: recognised, made in a new store,
 * converted from the layout before (schema.cpp). */
#ifndef KOSCHED_REGISTRY_SCHEMA_H
#define KOSCHED_REGISTRY_SCHEMA_H

#include <sys/types.h>

#include <string>

#include "kosched_types.h"
#include "state.h"

namespace ksreg {

/* Whether the database holds this layout (*ready), the layout before, or
 * nothing yet; anything else is ERROR_BADDB. */
LONG CheckSchema(Connection &connection, bool *ready);
/* Creates the layout in an empty database, or converts one of layout 1. */
LONG CreateSchema(Connection &connection);
/* Puts a new, complete store of the mode given at path (never replacing a
 * file there). */
LONG CreateStoreFile(const std::string &path, mode_t mode);

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_SCHEMA_H */
